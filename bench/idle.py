#!/usr/bin/env python3
"""The background program idle beside syncthing, both holding one 100,000-file tree.

The tree (1,000 directories x 100 files of 200 to 500 bytes) is made once in a
temp dir. First ours runs on it alone: `veltrane --service` with a local origin
on loopback and one folder; once its state reports every file, and it has gone
one second without CPU use, a window of SECONDS starts. Then syncthing runs on
the same tree, configured for loopback only (GUI and listener on 127.0.0.1,
discovery, relays, NAT, STUN, upgrades, usage and crash reporting off; one folder
with its file watcher on); its window starts once /rest/db/status says the folder
is idle with every file. Nothing polls either program during its window.
syncthing runs as a monitor process and its worker; it is measured as the sum of
both, and the worker alone is shown too.

Prints, for each: the first scan (seconds, CPU, peak RSS), the CPU seconds used in
the window (utime + stime of /proc/PID/stat), VmRSS at the end and the VmHWM peak;
then both side by side with the ratios. For ours it also lists the threads that
used CPU or woke up in the window.

usage: idle.py BUILD_DIR [SECONDS]
"""
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
import xml.etree.ElementTree as ET

from sync_cases import family, free_port, stop

TICK = os.sysconf("SC_CLK_TCK")
DIRS = 1000
PER_DIR = 100
FILES = DIRS * PER_DIR
FOLDER_ID = "bench1"
ROOM_ALPHABET = "abcdefghjkmnpqrstuvwxyz23456789"


def say(text):
    print("idle: " + text, flush=True)


def cpu_seconds(pid, task=None):
    path = "/proc/%d/stat" % pid if task is None else "/proc/%d/task/%d/stat" % (pid, task)
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def mib(kib):
    return kib / 1024


def threads(pid):
    """{tid: (cpu seconds, on-CPU ns, voluntary context switches)} of every thread of pid."""
    out = {}
    for name in os.listdir("/proc/%d/task" % pid):
        tid = int(name)
        try:
            cpu = cpu_seconds(pid, tid)
            with open("/proc/%d/task/%d/schedstat" % (pid, tid)) as f:
                ns = int(f.read().split()[0])
            switches = 0
            with open("/proc/%d/task/%d/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        switches = int(line.split()[1])
            out[tid] = (cpu, ns, switches)
        except OSError:
            pass  # the thread ended meanwhile
    return out


def wait_for(cond, limit, what):
    end = time.time() + limit
    while time.time() < end:
        value = cond()
        if value:
            return value
        time.sleep(0.5)
    raise SystemExit("idle: timed out waiting for " + what)


def settle(pid, limit=30.0):
    """Waits until one second passes with at most 0.01 s of CPU; returns the seconds waited."""
    t0 = time.time()
    while time.time() - t0 < limit:
        c0 = sum(cpu_seconds(p) for p in family(pid))
        time.sleep(1.0)
        if sum(cpu_seconds(p) for p in family(pid)) - c0 <= 0.01:
            break
    return time.time() - t0


def make_tree(root):
    rng = random.Random(1)
    for d in range(DIRS):
        sub = os.path.join(root, "d%04d" % d)
        os.makedirs(sub)
        for i in range(PER_DIR):
            line = ("%04d/%03d " % (d, i)).encode()
            size = rng.randint(200, 500)
            with open(os.path.join(sub, "f%03d.txt" % i), "wb") as f:
                f.write((line * (size // len(line) + 1))[:size])


def room_check(s):
    """The two check characters of a room code (as src/app/room_code.cpp computes them)."""
    first = len(s) % 31
    second = 0
    power = 1
    for i, ch in enumerate(s):
        c = ROOM_ALPHABET.index(ch)
        first = (first + (i + 1) % 31 * c) % 31
        second = (second + power * c) % 31
        power = power * 3 % 31
    return ROOM_ALPHABET[first] + ROOM_ALPHABET[second]


def new_room():
    body = "".join(random.SystemRandom().choice(ROOM_ALPHABET) for _ in range(10))
    return body + room_check(body)


def http_json(url, headers=None):
    req = urllib.request.Request(url, headers=headers or {})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())


class Measure:
    """What one program did: its first scan and the idle window. A program that runs
    as more than one process (a monitor and its worker) is measured as the sum."""

    def __init__(self, name):
        self.name = name
        self.scan_s = self.scan_cpu = self.scan_peak = 0.0
        self.settle_s = self.idle_cpu = self.idle_ns = self.rss = self.peak = 0.0
        self.procs = []    # (pid, idle CPU s, RSS MiB, peak MiB) of each process
        self.threads = []  # (CPU s, on-CPU ns, wake-ups, pid, tid, there at the start)

    def after_scan(self, pid, t0):
        self.scan_s = time.time() - t0
        self.scan_cpu = sum(cpu_seconds(p) for p in family(pid))
        self.settle_s = settle(pid)
        # The peak of the first scan and the index save after it.
        self.scan_peak = sum(mib(status_kib(p, "VmHWM")) for p in family(pid))

    def window(self, pid, seconds):
        pids = family(pid)
        t0 = {p: threads(p) for p in pids}
        c0 = {p: cpu_seconds(p) for p in pids}
        time.sleep(seconds)
        for p in pids:
            cpu = cpu_seconds(p) - c0[p]
            rss = mib(status_kib(p, "VmRSS"))
            peak = mib(status_kib(p, "VmHWM"))
            self.procs.append((p, cpu, rss, peak))
            self.idle_cpu += cpu
            self.rss += rss
            self.peak += peak
            for tid, (cpu1, ns1, sw1) in threads(p).items():
                cpu0, ns0, sw0 = t0[p].get(tid, (0.0, 0, 0))
                self.idle_ns += ns1 - ns0
                if ns1 - ns0 > 0 or sw1 - sw0 > 0:
                    self.threads.append((cpu1 - cpu0, ns1 - ns0, sw1 - sw0, p, tid, tid in t0[p]))
        self.threads.sort(key=lambda t: (t[1], t[2]), reverse=True)

    def report(self, seconds, thread_lines):
        say("%s: first scan of %d files %.1f s, CPU %.2f s; settled %.1f s later; "
            "peak RSS through the scan and its save %.1f MiB"
            % (self.name, FILES, self.scan_s, self.scan_cpu, self.settle_s, self.scan_peak))
        say("%s: idle %d s: CPU %.2f s (on-CPU %.1f ms by schedstat), RSS %.1f MiB at the end, "
            "peak RSS %.1f MiB" % (self.name, seconds, self.idle_cpu, self.idle_ns / 1e6,
                                   self.rss, self.peak))
        if len(self.procs) > 1:
            for p, cpu, rss, peak in self.procs:
                say("%s:   process %d: CPU %.2f s, RSS %.1f MiB, peak %.1f MiB"
                    % (self.name, p, cpu, rss, peak))
        wakeups = sum(t[2] for t in self.threads)
        say("%s: %d threads woke up %d times in the window (%.1f/s)"
            % (self.name, len(self.threads), wakeups, wakeups / seconds))
        for cpu, ns, sw, p, tid, old in self.threads[:thread_lines]:
            say("%s:   thread %d%s: on-CPU %.2f ms, %d wake-ups (%.1f/s)"
                % (self.name, tid, "" if old else " (new)", ns / 1e6, sw, sw / seconds))


def run_ours(build, tmp, tree, seconds):
    m = Measure("veltrane")
    origin_out = open(os.path.join(tmp, "origin.out"), "w")
    origin = subprocess.Popen([os.path.join(build, "veltrane-origin"), "--listen", "127.0.0.1:0",
                               "--ice", "stun:127.0.0.1:9"], stdout=origin_out,
                              stderr=subprocess.STDOUT)
    service = None
    try:
        def origin_url():
            found = re.search(r"listening on (\S+)", open(origin_out.name).read())
            return found.group(1) if found else None
        url = wait_for(origin_url, 20, "the origin")
        appdata = os.path.join(tmp, "appdata")
        home = os.path.join(tmp, "home")
        datadir = os.path.join(appdata, "Veltrane")
        os.makedirs(datadir, mode=0o700)
        os.makedirs(home)
        with open(os.path.join(datadir, "config.json"), "w") as f:
            json.dump({"origin": url, "room": new_room(),
                       "folders": [{"id": FOLDER_ID, "name": "tree", "path": tree}]}, f)
        env = dict(os.environ, LOCALAPPDATA=appdata, HOME=home, VELTRANE_LOOPBACK_ONLY="1",
                   DISPLAY="")
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("VELTRANE_PROFILE", None)
        t0 = time.time()
        service = subprocess.Popen([os.path.join(build, "veltrane"), "--service"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pid = service.pid

        def state_url():
            try:
                with open(os.path.join(datadir, "service.json")) as f:
                    return json.load(f)["url"]
            except (OSError, ValueError, KeyError):
                return None
        api = wait_for(state_url, 30, "service.json") + "api/state"

        def files():
            if service.poll() is not None:
                raise SystemExit("idle: veltrane --service ended (see %s/log.txt)" % datadir)
            try:
                folders = http_json(api)["state"]["sync"]["folders"] or []
            except (OSError, ValueError, KeyError, TypeError):
                return None
            return folders[0]["files"] if folders and folders[0]["files"] >= FILES else None
        count = wait_for(files, 900, "the first scan of veltrane")
        m.after_scan(pid, t0)
        origin_cpu = cpu_seconds(origin.pid)
        m.window(pid, seconds)
        origin_cpu = cpu_seconds(origin.pid) - origin_cpu
        after = http_json(api)["state"]["sync"]["folders"][0]["files"]
        m.report(seconds, 8)
        say("veltrane: files reported %d after the scan, %d after the window; the local origin "
            "used %.2f s CPU in the window" % (count, after, origin_cpu))
        return m
    finally:
        if service:
            stop(service)
        stop(origin)


def find_syncthing():
    exe = shutil.which("syncthing")
    if exe:
        return exe
    if os.geteuid() != 0:
        say("syncthing is not installed and this is not root: the comparison is skipped")
        return None
    say("installing syncthing (apt-get install -y syncthing)")
    cmd = ["apt-get", "install", "-y", "-o", "DPkg::Lock::Timeout=600", "syncthing"]
    if subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        subprocess.run(["apt-get", "update", "-o", "DPkg::Lock::Timeout=600"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    exe = shutil.which("syncthing")
    if not exe:
        say("syncthing could not be installed: the comparison is skipped")
    return exe


def syncthing_config(exe, home, env, tree, gui_port, listen_port, key):
    subprocess.run([exe, "generate", "--home=" + home, "--no-default-folder",
                    "--skip-port-probing"], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    path = os.path.join(home, "config.xml")
    doc = ET.parse(path)
    root = doc.getroot()
    gui = root.find("gui")
    gui.find("address").text = "127.0.0.1:%d" % gui_port
    gui.find("apikey").text = key
    opts = root.find("options")
    for name, value in [("listenAddress", "tcp://127.0.0.1:%d" % listen_port),
                        ("globalAnnounceEnabled", "false"), ("localAnnounceEnabled", "false"),
                        ("relaysEnabled", "false"), ("natEnabled", "false"),
                        ("startBrowser", "false"), ("urAccepted", "-1"),
                        ("autoUpgradeIntervalH", "0"), ("crashReportingEnabled", "false"),
                        ("stunKeepaliveStartS", "0"), ("announceLANAddresses", "false")]:
        el = opts.find(name)
        if el is None:
            el = ET.SubElement(opts, name)
        el.text = value
    # The one folder: the generated defaults with its id, path and the watcher on.
    folder = ET.fromstring(ET.tostring(root.find("defaults/folder")))
    folder.set("id", FOLDER_ID)
    folder.set("label", "tree")
    folder.set("path", tree)
    folder.set("fsWatcherEnabled", "true")
    root.insert(list(root).index(root.find("device")), folder)
    doc.write(path)


def run_syncthing(exe, tmp, tree, seconds):
    m = Measure("syncthing")
    home = os.path.join(tmp, "st")
    env = dict(os.environ, HOME=os.path.join(tmp, "sthome"), STNOUPGRADE="1", STNORESTART="1",
               STNODEFAULTFOLDER="1")
    os.makedirs(env["HOME"])
    gui_port, listen_port = free_port(), free_port()
    key = "".join(random.SystemRandom().choice("abcdefghijkmnopqrstuvwxyz23456789")
                  for _ in range(32))
    syncthing_config(exe, home, env, tree, gui_port, listen_port, key)
    t0 = time.time()
    proc = subprocess.Popen([exe, "serve", "--home=" + home, "--no-browser", "--no-restart",
                             "--no-upgrade", "--logfile=" + os.path.join(home, "log.txt")],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        pid = proc.pid
        api = "http://127.0.0.1:%d/rest/db/status?folder=%s" % (gui_port, FOLDER_ID)

        def idle():
            if proc.poll() is not None:
                raise SystemExit("idle: syncthing ended (see %s/log.txt)" % home)
            try:
                st = http_json(api, {"X-API-Key": key})
            except (OSError, ValueError):
                return None
            return st if st.get("state") == "idle" and st.get("localFiles") == FILES else None
        wait_for(idle, 900, "syncthing's first scan")
        m.after_scan(pid, t0)
        m.window(pid, seconds)
        st = http_json(api, {"X-API-Key": key})
        m.report(seconds, 0)
        say("syncthing: state %s, %d local files after the window" % (st.get("state"),
                                                                     st.get("localFiles")))
        return m
    finally:
        stop(proc)


def ratio(a, b):
    return "%.2f" % (a / b) if b > 0 else ("n/a" if a == 0 else "inf")


def main():
    build = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    for prog in ("veltrane", "veltrane-origin"):
        if not os.access(os.path.join(build, prog), os.X_OK):
            raise SystemExit("idle: %s/%s is missing" % (build, prog))
    tmp = tempfile.mkdtemp(prefix="vtidle-")
    try:
        tree = os.path.join(tmp, "tree")
        t0 = time.time()
        make_tree(tree)
        say("made %d directories x %d files in %.1f s" % (DIRS, PER_DIR, time.time() - t0))
        time.sleep(1.0)  # every file older than the scanner's settle time
        ours = run_ours(build, tmp, tree, seconds)
        exe = find_syncthing()
        theirs = run_syncthing(exe, tmp, tree, seconds) if exe else None
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    if not theirs:
        say("CPU %.2f s in %d s idle, RSS %.1f MiB, peak %.1f MiB (no syncthing to compare with)"
            % (ours.idle_cpu, seconds, ours.rss, ours.peak))
        return
    say("%-28s %10s %10s %7s" % ("", "veltrane", "syncthing", "ratio"))
    rows = [("CPU s in %d s idle" % seconds, ours.idle_cpu, theirs.idle_cpu, "%10.2f"),
            ("RSS MiB at the end", ours.rss, theirs.rss, "%10.1f"),
            ("peak RSS MiB", ours.peak, theirs.peak, "%10.1f"),
            ("first scan s", ours.scan_s, theirs.scan_s, "%10.1f"),
            ("first scan CPU s", ours.scan_cpu, theirs.scan_cpu, "%10.2f"),
            ("peak RSS MiB in first scan", ours.scan_peak, theirs.scan_peak, "%10.1f")]
    for label, a, b, fmt in rows:
        say("%-28s %s %s %7s" % (label, fmt % a, fmt % b, ratio(a, b)))
    say("%-28s %10.1f %10.1f %7s" % ("on-CPU ms (schedstat)", ours.idle_ns / 1e6,
                                      theirs.idle_ns / 1e6, ratio(ours.idle_ns, theirs.idle_ns)))
    if len(theirs.procs) > 1:
        _, cpu, rss, peak = max(theirs.procs, key=lambda p: p[2])
        say("against syncthing's worker process alone: CPU %s x %.2f s, RSS %s x %.1f MiB, "
            "peak %s x %.1f MiB" % (ratio(ours.idle_cpu, cpu), cpu, ratio(ours.rss, rss), rss,
                                    ratio(ours.peak, peak), peak))
    cpu_ok = ours.idle_cpu <= 0.5 * theirs.idle_cpu
    mem_ok = ours.rss <= 0.5 * theirs.rss and ours.peak <= 0.5 * theirs.peak
    say("goal at most 0.5 x syncthing: CPU %s, memory %s" % ("met" if cpu_ok else "missed",
                                                              "met" if mem_ok else "missed"))
    say("CPU %.2f s in %d s idle (%s x syncthing %.2f s), RSS %.1f MiB (%s x syncthing %.1f MiB), "
        "peak %.1f MiB (%s x syncthing %.1f MiB)"
        % (ours.idle_cpu, seconds, ratio(ours.idle_cpu, theirs.idle_cpu), theirs.idle_cpu,
           ours.rss, ratio(ours.rss, theirs.rss), theirs.rss,
           ours.peak, ratio(ours.peak, theirs.peak), theirs.peak))


if __name__ == "__main__":
    main()
