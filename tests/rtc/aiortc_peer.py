#!/usr/bin/python3
"""An independent WebRTC peer (aiortc) that speaks rtcpeer's JSON-line signalling.

usage: aiortc_peer.py (--offer|--answer) (--echo | --check N)

Channels 0 "chat" and 1 "file" are negotiated. aiortc does not trickle: its
description carries its candidates, and the other side must not trickle either.
--check N sends N messages on "file" (alternately text and binary, up to 64 KiB)
and expects each back unchanged and in order; --echo returns every message.
Only 127.0.0.1 is gathered.
"""
import asyncio
import json
import os
import random
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

aioice.ice.get_host_addresses = lambda use_ipv4=True, use_ipv6=True: ["127.0.0.1"]


def log(msg):
    print("aiortc_peer: " + msg, file=sys.stderr, flush=True)


async def read_lines(queue):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            await queue.put(None)
            return
        try:
            await queue.put(json.loads(line))
        except ValueError:
            pass


def emit(msg):
    sys.stdout.write(json.dumps(msg) + "\n")
    sys.stdout.flush()


async def main():
    args = sys.argv[1:]
    offer = "--offer" in args
    mode = "echo" if "--echo" in args else "check"
    count = int(args[args.index("--check") + 1]) if mode == "check" else 0
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    chat = pc.createDataChannel("chat", negotiated=True, id=0)
    file = pc.createDataChannel("file", negotiated=True, id=1)
    ended = asyncio.Event()

    @pc.on("connectionstatechange")
    def on_state():
        log("state " + pc.connectionState)
        if pc.connectionState in ("failed", "closed"):
            ended.set()
            lines.put_nowait(None)

    lines = asyncio.Queue()
    asyncio.ensure_future(read_lines(lines))
    received = asyncio.Queue()
    opened = asyncio.Event()

    for ch in (chat, file):
        def on_message(msg, ch=ch):
            if mode == "echo":
                ch.send(msg)
            elif ch is file:
                received.put_nowait(msg)
        ch.on("message", on_message)
    file.on("open", lambda: opened.set())

    if offer:
        await pc.setLocalDescription(await pc.createOffer())
        emit({"type": "offer", "sdp": pc.localDescription.sdp})
    result = 0
    eof = False
    while True:
        msg = await lines.get()
        if msg is None:
            eof = True
            break
        if msg.get("type") in ("offer", "answer"):
            await pc.setRemoteDescription(RTCSessionDescription(sdp=msg["sdp"], type=msg["type"]))
            if msg["type"] == "offer":
                await pc.setLocalDescription(await pc.createAnswer())
                emit({"type": "answer", "sdp": pc.localDescription.sdp})
            break
    if mode == "check":
        await asyncio.wait_for(opened.wait(), 30)
        log("file channel open")
        rng = random.Random(7)
        for i in range(count):
            size = rng.randint(0, 65536)
            if i % 2 == 0:
                out = "".join(rng.choice("abcdefghij{}\":,") for _ in range(size))
            else:
                out = os.urandom(size)
            file.send(out)
            got = await asyncio.wait_for(received.get(), 30)
            if got != out:
                log("mismatch at message %d" % i)
                result = 1
                break
        else:
            log("echo ok %d" % count)
            sys.stderr.write("echo ok %d\n" % count)
    else:
        while not eof and await lines.get() is not None:
            pass
    # Closing can wait long for a peer that has gone already; give it a moment only.
    await asyncio.wait([asyncio.ensure_future(pc.close())], timeout=2)
    return result


if __name__ == "__main__":
    code = asyncio.new_event_loop().run_until_complete(main())
    sys.stderr.flush()
    sys.stdout.flush()
    os._exit(code)
