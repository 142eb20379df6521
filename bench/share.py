#!/usr/bin/env python3
"""One file from a program to a headless Chromium visitor, beside the same file
between two programs, in one run on loopback.

Two syncnode processes (alpha, beta) join a room of the reference origin, as in
sync_rtc.py. Program to program: the file is renamed into alpha's folder and timed
until beta holds it whole (this includes alpha noticing, settling and hashing the
file). Then beta leaves, and the visitor page in headless Chromium (loopback only)
downloads the file from alpha alone, timed from the click to the page's "done";
the saved file is compared. Last, the browser's own ceiling on this machine: the
same number of bytes between two pages' data channels in one headless Chromium.
Prints the rates, the CPU seconds of each side, and the ratios of the visitor to
program to program and to the browser's own.

usage: share.py BUILD_DIR [MIB] [VISITOR_RUNS] [--profile PREFIX]
"""
import hashlib
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sync_rtc import Setup, cpu_seconds, run_case  # noqa: E402


def tree_cpu_seconds(root):
    """CPU seconds of a process and every process below it (Chromium's many)."""
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(d))
    total, todo = 0.0, [root]
    while todo:
        pid = todo.pop()
        try:
            total += cpu_seconds(pid)
        except (OSError, IndexError, ValueError):
            pass
        todo.extend(children.get(pid, []))
    return total


def make_file(path, size):
    h = hashlib.sha256()
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            block = os.urandom(1 << 20)
            h.update(block)
            f.write(block)
    return h.hexdigest()


def visitor_runs(s, size, digest, runs, profile):
    """Runs the page; returns (list of seconds, alpha CPU, browser CPU) per run."""
    url = open(os.path.join(s.dir, "origin.out")).read().split("listening on ")[1].split()[0]
    room = "bench" + hashlib.sha1(s.dir.encode()).hexdigest()[:12]  # as Setup names it
    args = ["node", os.path.join(HERE, "share_visitor.js"), url, room, "big.bin", str(size),
            digest, str(runs)]
    if profile:
        args += ["--profile", profile]
    alpha = s.nodes["alpha"].pid
    p = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    results = []
    cpu_a0 = cpu_seconds(alpha)
    cpu_b0 = 0.0
    for line in p.stdout:
        try:
            r = json.loads(line)
        except ValueError:
            continue
        if "error" in r:
            raise SystemExit("share: the visitor failed: " + r["error"])
        # CPU read before the next run starts: the helper waits for nothing else.
        cpu_a1, cpu_b1 = cpu_seconds(alpha), tree_cpu_seconds(p.pid)
        r["cpu_alpha"], r["cpu_browser"] = cpu_a1 - cpu_a0, cpu_b1 - cpu_b0
        cpu_a0, cpu_b0 = cpu_a1, cpu_b1
        results.append(r)
        if not r["ok"]:
            raise SystemExit("share: the visitor saved a different file")
    p.wait()
    return results


def main():
    argv = [a for a in sys.argv[1:]]
    profile = ""
    if "--profile" in argv:
        i = argv.index("--profile")
        profile = argv[i + 1]
        del argv[i:i + 2]
    build = argv[0]
    size = int(argv[1] if len(argv) > 1 else 256) << 20
    runs = int(argv[2]) if len(argv) > 2 else 1
    s = Setup(build)
    try:
        digest = make_file(os.path.join(s.staging, "big.bin"), size)
        secs, ca, cb = run_case(s, "program to program", lambda staging: "big.bin",
                                [("big.bin", size)])
        prog = size / secs / 1e6
        print("share program: %.2f s, %.1f MB/s, CPU sender %.2f s receiver %.2f s"
              % (secs, prog, ca, cb), flush=True)
        # The visitor gets the file from alpha alone.
        beta = s.nodes["beta"]
        beta.terminate()
        beta.wait(timeout=15)
        rates = []
        for r in visitor_runs(s, size, digest, runs, profile):
            rate = size / r["secs"] / 1e6
            rates.append(rate)
            print("share visitor: %.2f s, %.1f MB/s, CPU sender %.2f s browser %.2f s, from %d member(s)"
                  % (r["secs"], rate, r["cpu_alpha"], r["cpu_browser"], r["members"]), flush=True)
            for name, ms in r.get("top", []):
                print("share profile: %6d ms %s" % (ms, name))
        best = max(rates)
        out = subprocess.run(["node", os.path.join(HERE, "share_visitor.js"), "pair", str(size)],
                             stdout=subprocess.PIPE, text=True, check=False).stdout
        pair = json.loads(out.strip().splitlines()[-1])
        if "error" in pair:
            raise SystemExit("share: the browser pair failed: " + pair["error"])
        ceiling = size / pair["secs"] / 1e6
        print("share browser pair: %.2f s, %.1f MB/s" % (pair["secs"], ceiling), flush=True)
        print("share: visitor %.1f MB/s, program %.1f MB/s (%.2f x program to program, %.2f x browser to browser %.1f MB/s)"
              % (best, prog, best / prog, best / ceiling, ceiling))
    finally:
        s.close()


if __name__ == "__main__":
    main()
