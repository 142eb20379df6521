#!/usr/bin/env python3
"""Data-channel throughput between two rtcpeer processes on loopback, beside raw UDP.

usage: rtc_bench.py BUILD_DIR [MIB]

Prints the raw UDP figure (iperf3 -u -l 1200 -b 0 on 127.0.0.1, as received), the
direct transfer with the CPU time both peers spent on it (less sensitive to other
load than the time), with base-size packets and with probed ones (as two of our
programs do), the transfer through coturn, and the connection setup time
(offer to open channels), then a last line "rtc: <MB/s> MB/s (<ratio> x raw UDP <MB/s> MB/s)".
"""
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "rtc"))
from turn import Turn, free_port  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PAIR = os.path.join(HERE, "..", "tests", "rtc", "pair.py")


def raw_udp():
    port = free_port()
    server = subprocess.Popen(["iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    try:
        out = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-u", "-l", "1200", "-b", "0",
                              "-t", "5", "--json"], stdout=subprocess.PIPE, text=True, timeout=60).stdout
    finally:
        server.wait(timeout=30)
    end = json.loads(out)["end"]
    # What arrived: the sum less what was lost.
    s = end["sum"]
    return s["bits_per_second"] * (1 - s.get("lost_percent", 0) / 100.0) / 8 / 1e6


def transfer(build, mib, extra=()):
    peer = [os.path.join(build, "rtcpeer"), "--loopback-only"] + list(extra)
    p = subprocess.run([sys.executable, PAIR, "--timeout", "600", "--", *peer, "--offer", "--send-mib", str(mib),
                        "--", *peer, "--answer", "--sink"], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    m = re.search(r"sent \d+ MiB in ([\d.]+) s: ([\d.]+) MB/s(?:; CPU ([\d.]+) ms per MiB)?", p.stdout)
    opened = [int(x) for x in re.findall(r'channel 1 "file" open after (\d+) ms', p.stdout)]
    if p.returncode != 0 or not m:
        sys.stdout.write(p.stdout)
        sys.exit("rtc: transfer failed")
    cpu = float(m.group(3)) if m.group(3) else -1.0
    return float(m.group(2)), max(opened) if opened else -1, cpu


def main():
    build = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    udp = raw_udp()
    print("rtc: raw UDP (iperf3 -u -l 1200 -b 0, received): %.1f MB/s" % udp)
    # Two of our programs probe for larger packets (both announce it); browsers and
    # other peers keep the base size, shown first.
    for label, extra in (("base packets", []), ("probed packets", ["--path-mtu"])):
        runs = [transfer(build, mib, extra) for _ in range(2)]
        direct = max(r[0] for r in runs)
        setup = min(r[1] for r in runs)
        cpu = min(r[2] for r in runs)
        print("rtc: direct, %s, %d MiB: %.1f MB/s (best of 2); setup, offer to open channels: %d ms; "
              "CPU of both peers: %.1f ms per MiB" % (label, mib, direct, setup, cpu))
    with Turn() as turn:
        srv = turn.server("udp")
        relayed, relayed_setup, _ = transfer(build, mib // 4, ["--relay-only", "--ice-server", srv])
    print("rtc: through coturn, %d MiB: %.1f MB/s; setup: %d ms" % (mib // 4, relayed, relayed_setup))
    print("rtc: %.1f MB/s (%.2f x raw UDP %.1f MB/s)" % (direct, direct / udp, udp))


if __name__ == "__main__":
    main()
