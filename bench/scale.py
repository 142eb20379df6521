#!/usr/bin/env python3
"""The real program beside Syncthing on large folders, in the same run, on loopback.

For each size N (files of 1 KiB in folders of 100), first ours, then Syncthing:
  ours       veltrane-origin and two `veltrane --service` processes, each with its own
             data directory and home folder (as the end-to-end tests start them); A makes
             a room, B joins it and takes offered folders under a place of its own, A
             adds one folder
  Syncthing  Debian's package, two instances with every outside service off, listener
             and GUI on 127.0.0.1, each knowing the other, watcher on with a 1 s delay
Each of A and B is pinned to two cores of its own (taskset) when the machine has four.
Then, for each program:
  initial    the tree of N files is renamed into A's synced folder: seconds until B has
             every file and says it needs nothing, CPU and peak RSS of A and B, and the
             bytes A and B wrote to disk (write_bytes of /proc/PID/io); B's files are then
             compared with A's
  idle       IDLE seconds untouched: CPU of A and B, RSS of each at the end
  change     one 1 KiB file rewritten on A: seconds until B has it and says it needs
             nothing; CPU and bytes written by A and B until 5 s after that (the trailing
             index writes)
  restart    B stopped and started again with the folder in sync: seconds until its
             settings page answers (ours: GET of the URL in service.json from the new
             process; Syncthing: GET / of its GUI) and until it is in sync again (connected
             to A, every file, nothing needed; ours also nothing pending or announced),
             and until it is quiet again (a half second with at most 10 ms of CPU: ours
             need not finish its first scan after a start before it reports in sync)
A program made of a monitor and its worker is measured as the sum of both.

Prints one line per figure: ours, Syncthing's and the ratio ours/Syncthing.
The tree lives on the file system of the temp dir when it has room, else under the
build dir; it is removed afterwards.

usage: scale.py BUILD_DIR [SIZES] [IDLE]   (SIZES comma-separated, default
                                            10000,100000,1000000; IDLE seconds, default 60)
SCALE_ONLY=ours in the environment leaves Syncthing out (for profiling ours alone);
SCALE_ONLY=syncthing leaves ours out (its figures then pair with a later ours-only run).
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sync_cases as sc  # noqa: E402
import vs_syncthing as vs  # noqa: E402

FILE_SIZE = 1024
PER_DIR = 100
TRAIL = 5.0  # seconds after a change in which its index writes are still counted


def say(text):
    print("scale: " + text, flush=True)


def write_bytes(pid):
    try:
        with open("/proc/%d/io" % pid) as f:
            for line in f:
                if line.startswith("write_bytes:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rss_mib(pid):
    return sc.status_mib(pid, "VmRSS:")


def pins():
    """taskset prefixes for A and B: two cores each, when there are four."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 4:
        return [], []
    return (["taskset", "-c", "%d,%d" % (cpus[0], cpus[1])],
            ["taskset", "-c", "%d,%d" % (cpus[2], cpus[3])])


def make_tree(top, n):
    for d in range((n + PER_DIR - 1) // PER_DIR):
        sub = os.path.join(top, "d%05d" % d)
        os.makedirs(sub)
        for i in range(min(PER_DIR, n - d * PER_DIR)):
            with open(os.path.join(sub, "f%03d.bin" % i), "wb") as f:
                f.write(os.urandom(FILE_SIZE))


def count_files(top):
    """Files of the tree under their final names (no temp or part files)."""
    count = 0
    try:
        with os.scandir(top) as dirs:
            for d in dirs:
                with os.scandir(d.path) as names:
                    count += sum(1 for e in names if e.name.startswith("f") and
                                 e.name.endswith(".bin"))
    except OSError:
        return -1
    return count


def same_trees(x, y, n):
    """Every file of x is in y with the same bytes, and y has n files."""
    count = 0
    for root, _, files in os.walk(y):
        count += len(files)
    if count != n:
        return False
    for root, _, files in os.walk(x):
        for name in files:
            a = os.path.join(root, name)
            b = os.path.join(y, os.path.relpath(a, x))
            with open(a, "rb") as fa:
                try:
                    with open(b, "rb") as fb:
                        if fa.read() != fb.read():
                            return False
                except OSError:
                    return False
    return True


def http(url, headers=None, data=None, timeout=10):
    req = urllib.request.Request(url, headers=headers or {}, data=data)
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return r.status, r.read()


class Sides:
    """Counters of A and B (each a list of pids) over one window."""

    def __init__(self, pair):
        self.pair = pair
        self.a, self.b = pair.pids_a(), pair.pids_b()
        for p in self.a + self.b:
            sc.reset_peak(p)
        self.cpu0 = [sum(map(sc.cpu_seconds, s)) for s in (self.a, self.b)]
        self.io0 = [sum(map(write_bytes, s)) for s in (self.a, self.b)]

    def cpu(self):
        return [sum(map(sc.cpu_seconds, s)) - c for s, c in zip((self.a, self.b), self.cpu0)]

    def written(self):
        return [sum(map(write_bytes, s)) - w for s, w in zip((self.a, self.b), self.io0)]

    def peak(self):
        return [sum(map(sc.peak_rss_mib, s)) for s in (self.a, self.b)]

    def rss(self):
        return [sum(map(rss_mib, s)) for s in (self.a, self.b)]


class Ours:
    """veltrane-origin and two `veltrane --service` on one room of it, on loopback."""

    def __init__(self, build, work, pin):
        self.build, self.work, self.pin = build, work, pin
        self.procs = {}
        self.origin = None
        try:
            self.start()
        except BaseException:
            self.close()
            raise

    def start(self):
        out = open(os.path.join(self.work, "origin.out"), "w")
        self.origin = subprocess.Popen([os.path.join(self.build, "veltrane-origin"), "--listen",
                                        "127.0.0.1:0", "--ice", "stun:127.0.0.1:9"], stdout=out,
                                       stderr=subprocess.STDOUT)

        def url():
            m = re.search(r"listening on (\S+)", open(out.name).read())
            return m.group(1) if m else None
        origin = sc.wait_for(url, 20, "the origin")
        self.env, self.dirs = {}, {}
        for name in ("a", "b"):
            root = os.path.join(self.work, name)
            data = os.path.join(root, "appdata", "Veltrane")
            os.makedirs(data)
            os.makedirs(os.path.join(root, "home"))
            with open(os.path.join(data, "config.json"), "w") as f:
                json.dump({"origin": origin, "deviceName": "bench-" + name}, f)
            env = dict(os.environ, LOCALAPPDATA=os.path.join(root, "appdata"),
                       HOME=os.path.join(root, "home"),
                       XDG_CONFIG_HOME=os.path.join(root, "home", ".config"),
                       VELTRANE_PROFILE="", VELTRANE_LOOPBACK_ONLY="1", DISPLAY="",
                       WAYLAND_DISPLAY="")
            self.env[name], self.dirs[name] = env, data
            self.run(name)
        for name in ("a", "b"):
            self.wait_page(name, 30)
        code = self.act("a", "api/room", {"create": True})["state"]["room"]
        self.act("b", "api/room", {"room": code})
        place = os.path.join(self.work, "b", "home", "Place")
        os.makedirs(place)
        self.act("b", "api/accept-root", {"paths": [place]})
        self.a_dir = os.path.join(self.work, "a", "home", "Tree")
        os.makedirs(self.a_dir)
        with open(os.path.join(self.a_dir, "hello.txt"), "w") as f:
            f.write("hello")
        self.act("a", "api/folders/add", {"paths": [self.a_dir]})
        self.b_dir = os.path.join(place, "Tree")
        sc.wait_for(lambda: os.path.exists(os.path.join(self.b_dir, "hello.txt")), 120,
                    "our first file", step=0.2)

    def run(self, name):
        log = open(os.path.join(self.work, name + ".out"), "a")
        pin = self.pin[0] if name == "a" else self.pin[1]
        self.procs[name] = subprocess.Popen(pin + [os.path.join(self.build, "veltrane"),
                                                   "--service"], env=self.env[name],
                                            stdout=log, stderr=subprocess.STDOUT)

    def url(self, name):
        """The settings page's URL, once the process started last has announced it."""
        try:
            with open(os.path.join(self.dirs[name], "service.json")) as f:
                j = json.load(f)
        except (OSError, ValueError):
            return None
        return j.get("url") if j.get("pid") == self.procs[name].pid else None

    def page_answers(self, name):
        if self.procs[name].poll() is not None:
            raise SystemExit("scale: veltrane %s ended (see %s/log.txt)" % (name, self.dirs[name]))
        url = self.url(name)
        if not url:
            return False
        try:
            return http(url, timeout=5)[0] == 200
        except OSError:
            return False

    def wait_page(self, name, limit):
        sc.wait_for(lambda: self.page_answers(name), limit, "the settings page of " + name)

    def act(self, name, action, body):
        status, data = http(self.url(name) + action, {"Content-Type": "application/json"},
                            json.dumps(body).encode(), timeout=90)
        if status != 200:
            raise SystemExit("scale: %s %s answered %d" % (name, action, status))
        return json.loads(data)

    def state(self, name):
        url = self.url(name)
        if not url:
            return None
        try:
            return json.loads(http(url + "api/state", timeout=10)[1])["state"]
        except (OSError, ValueError, KeyError):
            return None

    def pids_a(self):
        return sc.family(self.procs["a"].pid)

    def pids_b(self):
        return sc.family(self.procs["b"].pid)

    def synced(self, files):
        """B is connected, has at least files files, and needs, queues and has
        announced to take in nothing."""
        st = self.state("b")
        if not st:
            return False
        sync = st.get("sync") or {}
        folders = sync.get("folders") or []
        if not sync.get("devices") or len(folders) != 1:
            return False
        f = folders[0]
        return f.get("files", 0) >= files and all(f.get(k, 1) == 0 for k in
                                                   ("needFiles", "needBytes", "pending",
                                                    "incoming"))

    def page_status(self):
        return self.page_answers("b")

    def restart_b(self):
        sc.stop(self.procs["b"])
        self.run("b")

    def close(self):
        sc.stop_all([p for p in self.procs.values()] + ([self.origin] if self.origin else []))


class Theirs(vs.Syncthing):
    """Two Syncthing instances on loopback, A and B pinned, B restartable."""

    def __init__(self, exe, work, pin):
        self.exe, self.work, self.pin = exe, work, pin
        super().__init__(exe, work, ("127.0.0.1", "127.0.0.1"))

    def argv(self, i):
        side = self.sides[i]
        return self.pin[i] + [self.exe, "serve", "--home=" + side["home"], "--no-browser",
                              "--no-restart", "--no-upgrade",
                              "--logfile=" + os.path.join(side["home"], "log.txt")]

    def start(self, exe, workdir, addrs, nets):
        # The parent starts both unpinned; each is restarted pinned before anything
        # is measured.
        super().start(exe, workdir, addrs, nets)
        self.env = dict(os.environ, HOME=os.path.join(workdir, "sthome"), STNOUPGRADE="1",
                        STNORESTART="1", STNODEFAULTFOLDER="1")
        if any(self.pin):
            for i in range(2):
                self.restart(i)
            sc.wait_for(lambda: self.connected(), 60, "Syncthing to connect again", step=0.2)

    def restart(self, i):
        sc.stop(self.procs[i])
        self.procs[i] = subprocess.Popen(self.argv(i), env=self.env, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)

    def synced(self, files):
        if not self.connected():
            return False
        st = self.rest(1, "/rest/db/status?folder=" + vs.FOLDER)
        return st.get("localFiles", 0) >= files and st.get("state") == "idle" and self.in_sync()

    def page_status(self):
        if self.procs[1].poll() is not None:
            raise SystemExit("scale: syncthing B ended")
        try:
            return http("http://127.0.0.1:%d/" % self.sides[1]["gui"],
                        {"X-API-Key": self.key}, timeout=5)[0] == 200
        except OSError:
            return False

    def restart_b(self):
        self.restart(1)


def measure(pair, tree, n, idle):
    """The four phases on one running pair; tree is renamed into A's folder."""
    fig = {}
    files = n + (1 if isinstance(pair, Ours) else 0)  # ours has hello.txt beside the tree
    rel = "many"
    # initial sync
    s = Sides(pair)
    t0 = time.time()
    os.rename(tree, os.path.join(pair.a_dir, rel))
    sc.wait_for(lambda: pair.synced(files) and count_files(os.path.join(pair.b_dir, rel)) == n,
                7200, "the initial sync of %d files" % n, step=0.5)
    fig["initial s"] = time.time() - t0
    fig["initial CPU A s"], fig["initial CPU B s"] = s.cpu()
    fig["initial peak RSS A MiB"], fig["initial peak RSS B MiB"] = s.peak()
    w = s.written()
    fig["initial written A MiB"], fig["initial written B MiB"] = w[0] / 2**20, w[1] / 2**20
    if not same_trees(os.path.join(pair.a_dir, rel), os.path.join(pair.b_dir, rel), n):
        raise SystemExit("scale: B's files differ from A's after the initial sync")
    # idle
    time.sleep(5.0)  # the writes that trail the sync
    s = Sides(pair)
    time.sleep(idle)
    fig["idle CPU A s"], fig["idle CPU B s"] = s.cpu()
    fig["idle RSS A MiB"], fig["idle RSS B MiB"] = s.rss()
    # one 1 KiB change
    target = os.path.join(rel, "d00000", "f000.bin")
    src, dst = os.path.join(pair.a_dir, target), os.path.join(pair.b_dir, target)
    content = os.urandom(FILE_SIZE)
    s = Sides(pair)
    t0 = time.time()
    with open(src, "r+b") as f:
        f.write(content)
    sc.wait_for(lambda: sc.read_or_none(dst) == content and pair.synced(files), 600,
                "the 1 KiB change", step=0.05)
    fig["change s"] = time.time() - t0
    time.sleep(TRAIL)
    fig["change CPU A s"], fig["change CPU B s"] = s.cpu()
    w = s.written()
    fig["change written A KiB"], fig["change written B KiB"] = w[0] / 1024, w[1] / 1024
    # restart of B in sync
    pair.restart_b()
    t0 = time.time()
    sc.wait_for(pair.page_status, 600, "the settings page after the restart", step=0.02)
    fig["restart page s"] = time.time() - t0
    sc.wait_for(lambda: pair.synced(files), 1800, "in sync after the restart", step=0.1)
    fig["restart in sync s"] = time.time() - t0
    fig["restart quiet s"] = quiet(pair.pids_b, 1800) - t0
    return fig


def quiet(pids, limit, window=0.5):
    """When the processes began a window of window seconds with at most 10 ms of CPU:
    the first scan after a start is then over."""
    end = time.time() + limit
    while time.time() < end:
        t = time.time()
        c0 = sum(map(sc.cpu_seconds, pids()))
        time.sleep(window)
        if sum(map(sc.cpu_seconds, pids())) - c0 <= 0.01:
            return t
    raise SystemExit("scale: B did not go quiet after the restart")


def staging_root(build, n):
    """A temp dir on a file system with room for 4 trees of n files (2 when one side
    runs alone; about 4 KiB each on ext4: block and inode), with a quarter to spare."""
    trees = 2 if os.environ.get("SCALE_ONLY") else 4
    need = trees * n * 4096 * 5 // 4
    for base in (tempfile.gettempdir(), build):
        st = os.statvfs(base)
        if st.f_bavail * st.f_frsize >= need and st.f_favail >= (trees + 1) * n:
            return tempfile.mkdtemp(prefix="vtscale-", dir=base)
    raise SystemExit("scale: no room for %d files in %s or %s"
                     % (trees * n, tempfile.gettempdir(), build))


LABELS = [("initial s", "initial sync, s", "%.2f"),
          ("initial CPU A s", "initial sync, CPU A s", "%.2f"),
          ("initial CPU B s", "initial sync, CPU B s", "%.2f"),
          ("initial peak RSS A MiB", "initial sync, peak RSS A MiB", "%.1f"),
          ("initial peak RSS B MiB", "initial sync, peak RSS B MiB", "%.1f"),
          ("initial written A MiB", "initial sync, written to disk A MiB", "%.1f"),
          ("initial written B MiB", "initial sync, written to disk B MiB", "%.1f"),
          ("idle CPU A s", "idle %(idle)d s, CPU A s", "%.2f"),
          ("idle CPU B s", "idle %(idle)d s, CPU B s", "%.2f"),
          ("idle RSS A MiB", "idle %(idle)d s, RSS A MiB at the end", "%.1f"),
          ("idle RSS B MiB", "idle %(idle)d s, RSS B MiB at the end", "%.1f"),
          ("change s", "1 KiB change, latency s", "%.3f"),
          ("change written A KiB", "1 KiB change, written to disk A KiB", "%.0f"),
          ("change written B KiB", "1 KiB change, written to disk B KiB", "%.0f"),
          ("change CPU A s", "1 KiB change, CPU A s", "%.2f"),
          ("change CPU B s", "1 KiB change, CPU B s", "%.2f"),
          ("restart page s", "restart of B, settings page answers s", "%.2f"),
          ("restart in sync s", "restart of B, in sync again s", "%.2f"),
          ("restart quiet s", "restart of B, quiet again (0.5 s with at most 10 ms CPU) s",
           "%.1f")]


def run_size(build, exe, n, idle, pin):
    work = staging_root(build, n)
    ours = theirs = None
    only = os.environ.get("SCALE_ONLY", "")
    try:
        t0 = time.time()
        make_tree(os.path.join(work, "tree-ours"), n)
        if exe and only != "syncthing":
            subprocess.run(["cp", "-a", os.path.join(work, "tree-ours"),
                            os.path.join(work, "tree-syncthing")], check=True)
        say("%d: made %d files of 1 KiB in %d folders in %.0f s under %s"
            % (n, n, (n + PER_DIR - 1) // PER_DIR, time.time() - t0, work))
        time.sleep(1.0)  # every file older than the scanners' settle time
        if only == "syncthing":
            os.rename(os.path.join(work, "tree-ours"), os.path.join(work, "tree-syncthing"))
        else:
            os.makedirs(os.path.join(work, "ours"))
            ours = Ours(build, os.path.join(work, "ours"), pin)
            mine = measure(ours, os.path.join(work, "tree-ours"), n, idle)
            ours.close()
            ours = None
        if exe:
            os.makedirs(os.path.join(work, "theirs"))
            theirs = Theirs(exe, os.path.join(work, "theirs"), pin)
            other = measure(theirs, os.path.join(work, "tree-syncthing"), n, idle)
    finally:
        for p in (ours, theirs):
            if p:
                p.close()
        shutil.rmtree(work, ignore_errors=True)
    for key, label, fmt in LABELS:
        if not exe:
            say("%d files: %s: ours %s" % (n, label % {"idle": idle}, fmt % mine[key]))
            continue
        if only == "syncthing":
            say("%d files: %s: syncthing %s" % (n, label % {"idle": idle}, fmt % other[key]))
            continue
        a, b = mine[key], other[key]
        r = "%.2f" % (a / b) if b else ("n/a" if a == 0 else "inf")
        say("%d files: %s: ours %s, syncthing %s, ratio %s"
            % (n, label % {"idle": idle}, fmt % a, fmt % b, r))


def main():
    build = sys.argv[1]
    sizes = [int(x) for x in (sys.argv[2] if len(sys.argv) > 2 else
                              "10000,100000,1000000").split(",")]
    idle = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    for prog in ("veltrane", "veltrane-origin"):
        if not os.access(os.path.join(build, prog), os.X_OK):
            raise SystemExit("scale: %s/%s is missing" % (build, prog))
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, lambda *_: sys.exit(1))
    exe = None
    if os.environ.get("SCALE_ONLY") != "ours":
        exe = vs.find_syncthing()
        say("syncthing: " + subprocess.run([exe, "--version"], capture_output=True,
                                           text=True).stdout.strip())
    pin = pins()
    say("A pinned: %s, B pinned: %s" % (" ".join(pin[0][2:]) or "no", " ".join(pin[1][2:]) or "no"))
    for i, n in enumerate(sizes):
        if i:
            time.sleep(30)  # the inode allocator after the last size's delete
        run_size(build, exe, n, idle, pin)


if __name__ == "__main__":
    main()
