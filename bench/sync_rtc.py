#!/usr/bin/env python3
"""Two syncnode processes on a room of the reference origin, over loopback.

Case "1gib": one 1 GiB file; case "10k": 10,000 files of 10 KiB in 100 folders.
Each is timed from the moment the data is in place in A's folder (renamed in
from a staging directory on the same file system) until B holds every file with
its full size; the content is compared afterwards. Prints seconds, MB/s or
files/s, CPU seconds and peak RSS of each side.

Case "change": a 1 KiB change to a 4 KiB file in sync, seven times: seconds from the
write on A until B's content is identical and B's status needs nothing (median,
min-max). Case "edit": 1 MiB of new bytes at the middle of a 1 GiB file in sync
(the one of "1gib", or one made first): seconds as for "change", the piece bytes A
served ("servedBytes" of its status), and CPU of each side. These two come from
sync_cases.py, which vs_syncthing.py runs beside Syncthing.

usage: sync_rtc.py BUILD_DIR [1gib|10k|change|edit|all]
"""
import hashlib
import os
import sync_cases
import re
import shutil
import subprocess
import sys
import tempfile
import time

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def peak_rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def wait_for(cond, limit, what):
    end = time.time() + limit
    while time.time() < end:
        if cond():
            return
        time.sleep(0.02)
    raise SystemExit("sync-rtc: timed out waiting for " + what)


class Setup:
    def __init__(self, build):
        self.build = build
        self.dir = tempfile.mkdtemp(prefix="vtsyncrtc-")
        self.procs = []
        out = open(os.path.join(self.dir, "origin.out"), "w")
        self.origin = subprocess.Popen([os.path.join(build, "veltrane-origin"), "--listen",
                                        "127.0.0.1:0", "--ice", "stun:127.0.0.1:9"],
                                       stdout=out, stderr=subprocess.STDOUT)
        self.procs.append(self.origin)
        url = None
        for _ in range(500):
            text = open(out.name).read()
            m = re.search(r"listening on (\S+)", text)
            if m:
                url = m.group(1)
                break
            time.sleep(0.02)
        if not url:
            raise SystemExit("sync-rtc: the origin did not start")
        room = "bench" + hashlib.sha1(self.dir.encode()).hexdigest()[:12]
        self.folders = {}
        self.nodes = {}
        for name in ("alpha", "beta"):
            base = os.path.join(self.dir, name)
            folder = os.path.join(base, "docs")
            os.makedirs(folder)
            os.makedirs(os.path.join(base, "state"))
            log = open(os.path.join(self.dir, name + ".log"), "w")
            p = subprocess.Popen([os.path.join(build, "syncnode"), "--origin", url, "--room", room,
                                  "--name", name, "--key", "key-" + name, "--state",
                                  os.path.join(base, "state"), "--folder", "docs=" + folder,
                                  "--no-relay", "--status-file",
                                  os.path.join(base, "status.json")], stdout=log, stderr=subprocess.STDOUT)
            self.procs.append(p)
            self.folders[name] = folder
            self.nodes[name] = p
        self.staging = os.path.join(self.dir, "staging")
        os.makedirs(self.staging)
        # Connected once a small file made on A shows up on B.
        with open(os.path.join(self.folders["alpha"], "hello.txt"), "w") as f:
            f.write("hello")
        wait_for(lambda: os.path.exists(os.path.join(self.folders["beta"], "hello.txt")), 60,
                 "the first file")

    def close(self):
        sync_cases.stop_all(list(reversed(self.procs)))
        shutil.rmtree(self.dir, ignore_errors=True)


def run_case(s, name, make, expected):
    """make(staging) builds the data and returns the entry to move into A's folder."""
    entry = make(s.staging)
    a, b = s.nodes["alpha"].pid, s.nodes["beta"].pid
    cpu0 = (cpu_seconds(a), cpu_seconds(b))
    t0 = time.time()
    os.rename(os.path.join(s.staging, entry), os.path.join(s.folders["alpha"], entry))
    dst = s.folders["beta"]

    def done():
        for rel, size in expected:
            try:
                if os.path.getsize(os.path.join(dst, rel)) != size:
                    return False
            except OSError:
                return False
        return True

    # Check the last files first: a cheap test while most are still missing.
    order = list(reversed(expected))
    expected[:] = order
    wait_for(done, 1800, name)
    secs = time.time() - t0
    cpu1 = (cpu_seconds(a), cpu_seconds(b))
    for rel, _ in expected:
        with open(os.path.join(s.folders["alpha"], rel), "rb") as x, \
                open(os.path.join(dst, rel), "rb") as y:
            if x.read() != y.read():
                raise SystemExit("sync-rtc: %s differs on B" % rel)
    return secs, cpu1[0] - cpu0[0], cpu1[1] - cpu0[1]


class Pair(sync_cases.Ours):
    """The sync_cases view of a Setup: its two nodes and their status files."""

    def __init__(self, s):  # pylint: disable=super-init-not-called
        self.nodes = s.nodes
        self.status_files = {n: os.path.join(s.dir, n, "status.json") for n in s.nodes}
        self.a_dir, self.b_dir = s.folders["alpha"], s.folders["beta"]


def main():
    build = sys.argv[1]
    which = sys.argv[2] if len(sys.argv) > 2 else "all"
    s = Setup(build)
    try:
        if which in ("1gib", "all"):
            size = 1 << 30

            def make(staging):
                with open(os.path.join(staging, "big.bin"), "wb") as f:
                    for _ in range(size >> 20):
                        f.write(os.urandom(1 << 20))
                return "big.bin"
            secs, ca, cb = run_case(s, "1 GiB", make, [("big.bin", size)])
            print("sync-rtc 1gib: %.2f s, %.1f MB/s, CPU A %.2f s B %.2f s, peak RSS A %.0f MiB B %.0f MiB"
                  % (secs, size / secs / 1e6, ca, cb, peak_rss_mib(s.nodes["alpha"].pid),
                     peak_rss_mib(s.nodes["beta"].pid)), flush=True)
        if which in ("10k", "all"):
            expected = []

            def make(staging):
                top = os.path.join(staging, "many")
                for d in range(100):
                    os.makedirs(os.path.join(top, "d%03d" % d))
                    for i in range(100):
                        with open(os.path.join(top, "d%03d" % d, "f%03d.bin" % i), "wb") as f:
                            f.write(os.urandom(10240))
                        expected.append(("many/d%03d/f%03d.bin" % (d, i), 10240))
                return "many"
            secs, ca, cb = run_case(s, "10,000 files", make, expected)
            print("sync-rtc 10k: %.2f s, %.0f files/s, CPU A %.2f s B %.2f s, peak RSS A %.0f MiB B %.0f MiB"
                  % (secs, 10000 / secs, ca, cb, peak_rss_mib(s.nodes["alpha"].pid),
                     peak_rss_mib(s.nodes["beta"].pid)), flush=True)
        pair = Pair(s)
        if which in ("change", "all"):
            res = sync_cases.case_change(pair, 7)
            print("sync-rtc change: %s s (median (min-max) of %d), CPU A %.3f s B %.3f s each"
                  % (sync_cases.spread([r.secs for r in res]), len(res),
                     sum(r.cpu_a for r in res) / len(res), sum(r.cpu_b for r in res) / len(res)),
                  flush=True)
        if which in ("edit", "all"):
            if not os.path.exists(os.path.join(pair.a_dir, "big.bin")):
                sync_cases.make_big(os.path.join(s.staging, "big.bin"))
                sync_cases.case_big(pair, os.path.join(s.staging, "big.bin"))
            r = sync_cases.case_edit(pair)
            print("sync-rtc edit: %.2f s, served %.2f MiB for a 1 MiB edit, CPU A %.2f s B %.2f s,"
                  " peak RSS %.0f MiB" % (r.secs, r.sent / 2**20, r.cpu_a, r.cpu_b, r.peak),
                  flush=True)
    finally:
        s.close()


if __name__ == "__main__":
    main()
