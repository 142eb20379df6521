#!/usr/bin/env python3
"""Two real peers on loopback, run as one named case.

usage: cases.py BUILD_DIR CASE

Each case starts rtcpeer (and, depending on the case, coturn, headless Chromium or
aiortc), relays their signalling through pair.py, and checks what they print.
"""
import os
import re
import subprocess
import sys

from netns import Neighbour, OURS, THEIRS
from turn import Turn

HERE = os.path.dirname(os.path.abspath(__file__))


def run_pair(a, b, timeout=240, drop_host=None):
    cmd = [sys.executable, os.path.join(HERE, "pair.py"), "--timeout", str(timeout)]
    if drop_host:
        cmd += ["--drop-host", drop_host]
    cmd += ["--"] + a + ["--"] + b
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       timeout=timeout + 60)
    sys.stdout.write(p.stdout)
    return p.returncode, p.stdout


SKIP = 77  # CTest's SKIP_RETURN_CODE for these cases


def expect(cond, what):
    if not cond:
        print("FAILED: " + what)
        sys.exit(1)


def main():
    if os.geteuid() == 0 and not os.environ.get("VELTRANE_NETNS"):
        # A network of its own with only the loopback interface: no peer (a browser
        # included) can gather or reach any other address, and ports are our own.
        os.environ["VELTRANE_NETNS"] = "1"
        os.execvp("unshare", ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"',
                              "sh", sys.executable] + sys.argv)
    build, case = sys.argv[1], sys.argv[2]
    peer = [os.path.join(build, "rtcpeer"), "--loopback-only"]
    browser = ["node", os.path.join(HERE, "browser_peer.js")]
    aiortc = ["/usr/bin/python3", os.path.join(HERE, "aiortc_peer.py")]

    if case == "transfer":
        code, out = run_pair(peer + ["--offer", "--send-mib", "256"], peer + ["--answer", "--sink"])
        expect(code == 0 and re.search(r"sent 256 MiB in [\d.]+ s", out), "256 MiB arrive intact")
        expect("received 268435456 bytes" in out and "CORRUPT" not in out, "the sink verified every byte")
    elif case == "echo":
        code, out = run_pair(peer + ["--offer", "--check-echo", "300"], peer + ["--answer", "--echo"])
        expect(code == 0 and "echo ok 300" in out, "300 messages echoed")
    elif case == "restart":
        code, out = run_pair(peer + ["--offer", "--send-mib", "96", "--restart-after-mib", "24"],
                             peer + ["--answer", "--sink"])
        expect("ICE restart offered" in out, "the restart was offered")
        expect(out.count("remote offer") >= 2, "the answerer took the second offer")
        expect(code == 0 and "received 100663296 bytes" in out and "CORRUPT" not in out,
               "the transfer completed across the restart")
    elif case in ("relay-udp", "relay-tcp"):
        with Turn() as turn:
            srv = turn.server(case.split("-")[1])
            code, out = run_pair(peer + ["--offer", "--relay-only", "--ice-server", srv, "--send-mib", "16"],
                                 peer + ["--answer", "--relay-only", "--ice-server", srv, "--sink"])
        expect(code == 0 and "received 16777216 bytes" in out, "the transfer went through the relay")
        expect(re.search(r"selected-pair local=relay", out), "the selected local candidate is a relay one")
    elif case == "relay-wrong-credential":
        with Turn() as turn:
            srv = turn.server("udp", good=False)
            code, out = run_pair(peer + ["--offer", "--relay-only", "--ice-server", srv, "--send-mib", "1"],
                                 peer + ["--answer", "--relay-only", "--ice-server", srv, "--sink"], timeout=60)
        expect(code != 0 and "state failed" in out and "state connected" not in out,
               "a wrong credential fails cleanly")
    elif case == "chromium-mdns":
        chromium_mdns(build, browser)
    elif case == "path-mtu":
        path_mtu(build)
    elif case.startswith("chromium-"):
        # chromium-{offer,answer}-{negotiated,inband}: the page's role and channel kind
        _, role, kind = case.split("-")
        inband = ["--inband"] if kind == "inband" else []
        if role == "offer":
            code, out = run_pair(browser + ["--offer", "--check", "40"] + inband,
                                 peer + ["--answer", "--echo"] + (["--channel", "7:spare"] if inband else []))
            expect(code == 0 and "echo ok 40" in out, "the page's messages came back")
        elif inband:
            # The page ends the run: it is peer A here although it answers.
            code, out = run_pair(browser + ["--answer", "--check", "40"] + inband,
                                 peer + ["--offer", "--echo", "--channel", "7:spare"])
            expect(code == 0 and "echo ok 40" in out, "the page's messages came back")
        else:
            code, out = run_pair(peer + ["--offer", "--check-echo", "60"], browser + ["--answer", "--echo"])
            expect(code == 0 and "echo ok 60" in out, "our messages came back from the page")
        if inband:
            expect(re.search(r'in-band channel \d+ "inband"', out), "the in-band channel was accepted")
    elif case in ("aiortc-offer", "aiortc-answer"):
        if case == "aiortc-offer":
            code, out = run_pair(aiortc + ["--offer", "--check", "40"], peer + ["--answer", "--no-trickle", "--echo"])
            expect(code == 0 and "echo ok 40" in out, "aiortc's messages came back")
        else:
            # aiortc answers and ends the run (peer A), our side offers.
            code, out = run_pair(aiortc + ["--answer", "--check", "40"], peer + ["--offer", "--no-trickle", "--echo"])
            expect(code == 0 and "echo ok 40" in out, "aiortc's messages came back")
    else:
        sys.exit("unknown case " + case)
    print("case %s passed" % case)


def chromium_mdns(build, browser):
    """Chromium as it is by default (no media permission: its host candidate is an
    mDNS name) on a neighbouring namespace, as a browser on the same network."""
    if not os.environ.get("VELTRANE_NETNS"):
        print("SKIPPED: needs root, for network namespaces in which multicast can be sent")
        sys.exit(SKIP)
    with Neighbour() as n:
        page = n.prefix + browser + ["--no-media", "--offer", "--check", "40"]
        ours = [os.path.join(build, "rtcpeer"), "--answer", "--echo"]
        # With our host candidates announced, the page's own checks may reach us
        # before the lookup ends: the pair is then learnt as peer-reflexive, but it
        # is the same direct path between the two hosts.
        direct_any = r"selected-pair local=host remote=(host|prflx) %s:\d+ -> %s:\d+" % (
            re.escape(OURS), re.escape(THEIRS))
        direct = r"selected-pair local=host remote=host %s:\d+ -> %s:\d+" % (
            re.escape(OURS), re.escape(THEIRS))
        resolved = r"mdns candidate resolved.*address=%s" % re.escape(THEIRS)

        code, out = run_pair(page, ours, timeout=90)
        expect(code == 0 and "echo ok 40" in out, "the page's messages came back")
        expect(re.search(r"local candidate candidate:\S+ 1 udp \d+ [0-9a-f-]{36}\.local \d+ typ host", out),
               "the page announced its host candidate by an mDNS name")
        expect(not re.search(r"local candidate \S+ \S+ \S+ \S+ %s " % re.escape(THEIRS), out),
               "the page never announced its address")
        expect(re.search(resolved, out), "we resolved the name to the page's address")
        expect(re.search(direct_any, out), "the connection is direct, to the page's host")

        # The page never hears of our host candidates: only our checks, sent to the
        # address we looked up, can open a path.
        code, out = run_pair(page, ours, timeout=90, drop_host="B")
        expect(code == 0 and "echo ok 40" in out, "connected with the looked-up address alone")
        expect(re.search(resolved, out) and re.search(direct, out), "the connection is direct")

        # The same without the lookup: neither side can reach the other.
        code, out = run_pair(page, ours + ["--no-mdns"], timeout=60, drop_host="B")
        expect(code != 0 and "state connected" not in out and not re.search(resolved, out),
               "without the lookup no connection comes up")


def path_mtu(build):
    """Both peers probe for larger packets: on loopback up to a full DTLS record; on
    a link with a 1500-byte MTU (a LAN) to the Ethernet step; on a link too narrow
    for that, the base size. Every transfer arrives intact."""
    ours = [os.path.join(build, "rtcpeer"), "--path-mtu"]
    send, sink = ["--offer", "--send-mib", "64"], ["--answer", "--sink"]

    def transfer(a, b, mtu, where):
        code, out = run_pair(a + send, b + sink, timeout=120)
        expect(code == 0 and "received 67108864 bytes" in out and "CORRUPT" not in out,
               "64 MiB arrive intact " + where)
        expect(re.search(r"sent 64 MiB .*; path MTU %d$" % mtu, out, re.M),
               "the sender's packets grew to %d bytes %s" % (mtu, where))

    transfer(ours + ["--loopback-only"], ours + ["--loopback-only"], 16368, "on loopback")
    if not os.environ.get("VELTRANE_NETNS"):
        print("SKIPPED the LAN cases: they need root, for network namespaces")
        return
    with Neighbour() as n:
        for link, mtu in ((1500, 1400), (1300, 1200)):
            subprocess.run(["ip", "link", "set", "vt-a", "mtu", str(link)], check=True)
            subprocess.run(n.prefix + ["ip", "link", "set", "vt-b", "mtu", str(link)], check=True)
            transfer(ours + ["--no-mdns"], n.prefix + ours + ["--no-mdns"], mtu,
                     "over a link with MTU %d" % link)


if __name__ == "__main__":
    main()
