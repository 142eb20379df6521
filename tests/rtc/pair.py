#!/usr/bin/env python3
"""Runs two signalling peers and relays their JSON lines to each other.

usage: pair.py [--timeout S] [--drop-host A|B] -- CMD_A... -- CMD_B...

Each peer's stdout lines go to the other's stdin. The run ends when peer A exits;
peer B's stdin is then closed. Exit status: A's status, or 1 when B failed too
(B ending with a non-zero status) or the time ran out. --drop-host filters the
host candidates that peer A (or B) announces, so that no direct route comes up.
"""
import json
import subprocess
import sys
import threading
import time


def main():
    args = sys.argv[1:]
    timeout = 300.0
    drop_host = None
    while args and args[0] != "--":
        if args[0] == "--timeout":
            timeout = float(args[1])
            args = args[2:]
        elif args[0] == "--drop-host":
            drop_host = args[1]
            args = args[2:]
        else:
            sys.exit("unknown option " + args[0])
    args = args[1:]
    split = args.index("--")
    cmd_a, cmd_b = args[:split], args[split + 1:]
    a = subprocess.Popen(cmd_a, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    b = subprocess.Popen(cmd_b, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def filtered(line, name):
        if drop_host != name:
            return line
        try:
            msg = json.loads(line)
        except ValueError:
            return line
        if msg.get("type") == "candidate" and " typ host" in msg.get("candidate", ""):
            return None
        if msg.get("type") in ("offer", "answer"):
            # Candidates gathered before the description was made travel inside it.
            lines = msg.get("sdp", "").split("\r\n")
            msg["sdp"] = "\r\n".join(l for l in lines if not (l.startswith("a=candidate:") and " typ host" in l))
            return json.dumps(msg) + "\n"
        return line

    def relay(src, dst, name):
        for line in src.stdout:
            line = filtered(line, name)
            if line is None:
                continue
            try:
                dst.stdin.write(line)
                dst.stdin.flush()
            except (BrokenPipeError, ValueError):
                break

    threading.Thread(target=relay, args=(a, b, "A"), daemon=True).start()
    threading.Thread(target=relay, args=(b, a, "B"), daemon=True).start()
    deadline = time.time() + timeout
    code = None
    while time.time() < deadline:
        code = a.poll()
        if code is not None:
            break
        if b.poll() not in (None, 0):
            break
        time.sleep(0.05)
    if code is None:
        code = 1
        a.kill()
    try:
        b.stdin.close()
    except (BrokenPipeError, ValueError):
        pass
    try:
        b_code = b.wait(timeout=15)
    except subprocess.TimeoutExpired:
        b.kill()
        b_code = 1
    a.wait()
    sys.stderr.write("pair: A ended with %s, B with %s\n" % (code, b_code))
    if code == 0 and b_code != 0:
        code = 1
    sys.exit(code)


if __name__ == "__main__":
    main()
