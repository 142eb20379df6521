"""Sync cases shared by sync_rtc.py and vs_syncthing.py, and our two-process pair.

A "pair" is any two-sided sync setup with:
  a_dir, b_dir           the synced folder on A and on B
  pids_a(), pids_b()     the processes of each side (a monitor and its worker count together)
  in_sync()              True once the program itself says B has nothing left to fetch
  app_bytes()            bytes A has sent to B by the program's own counter (None: none)
The cases write into A's folder and wait until B's files are identical on disk and the
program reports B in sync; the time is taken then.
"""
import hashlib
import os
import re
import socket
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

TICK = os.sysconf("SC_CLK_TCK")
BIG = 1 << 30
SMALL_FILES = 10000
SMALL_SIZE = 10240
NOTE_SIZE = 4096


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except OSError:
        return 0.0


def status_mib(pid, key):
    """A kB figure of /proc/PID/status (key with its colon, e.g. "VmRSS:") in MiB."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def peak_rss_mib(pid):
    return status_mib(pid, "VmHWM:")


def reset_peak(pid):
    """Starts a new peak RSS window (writing 5 to clear_refs resets VmHWM)."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
    except OSError:
        pass


def family(pid):
    """pid and every process below it."""
    out = [pid]
    for p in out:
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    out.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return out


def free_port():
    """A TCP port free on 127.0.0.1 now."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(cond, limit, what, step=0.02):
    end = time.time() + limit
    while time.time() < end:
        value = cond()
        if value:
            return value
        time.sleep(step)
    raise SystemExit("bench: timed out waiting for " + what)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def stop_all(procs):
    """Asks every process to end, then waits for each (killing one that will not)."""
    for p in procs:
        if p.poll() is None:
            p.terminate()
    for p in procs:
        try:
            p.wait(timeout=15)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def same_file(x, y):
    return subprocess.run(["cmp", "-s", x, y]).returncode == 0


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class Result:
    def __init__(self, secs, cpu_a, cpu_b, peak, sent=None):
        self.secs, self.cpu_a, self.cpu_b, self.peak, self.sent = secs, cpu_a, cpu_b, peak, sent
        self.link = None  # (A->B, B->A) bytes on the veth, when there is one


def timed(pair, act, on_disk, what, limit=1800, link=None):
    """Runs act() and waits until on_disk() and pair.in_sync(); CPU of each side, the peak
    RSS of either side in this window, and the bytes sent by the program's own count."""
    a, b = pair.pids_a(), pair.pids_b()
    for p in a + b:
        reset_peak(p)
    cpu0 = (sum(map(cpu_seconds, a)), sum(map(cpu_seconds, b)))
    sent0 = pair.app_bytes()
    link0 = link() if link else None
    t0 = time.time()
    act()
    wait_for(on_disk, limit, what)
    wait_for(pair.in_sync, limit, what + " (in sync as the program reports it)")
    secs = time.time() - t0
    cpu1 = (sum(map(cpu_seconds, a)), sum(map(cpu_seconds, b)))
    peak = max(sum(map(peak_rss_mib, a)), sum(map(peak_rss_mib, b)))
    r = Result(secs, cpu1[0] - cpu0[0], cpu1[1] - cpu0[1], peak)
    if sent0 is not None or link0 is not None:
        time.sleep(1.0)  # trailing index and acknowledgement messages
    if sent0 is not None:
        r.sent = pair.app_bytes() - sent0
    if link0 is not None:
        link1 = link()
        r.link = (link1[0] - link0[0], link1[1] - link0[1])
    return r


def make_big(path):
    with open(path, "wb") as f:
        for _ in range(BIG >> 20):
            f.write(os.urandom(1 << 20))


def make_many(top):
    """10,000 files of 10 KiB in 100 folders; returns their relative paths."""
    names = []
    for d in range(100):
        os.makedirs(os.path.join(top, "d%03d" % d))
        for i in range(100):
            rel = "d%03d/f%03d.bin" % (d, i)
            with open(os.path.join(top, rel), "wb") as f:
                f.write(os.urandom(SMALL_SIZE))
            names.append(rel)
    return names


def case_big(pair, staged, link=None):
    """(a) one 1 GiB file moved into A's folder (renamed in from staging)."""
    dst = os.path.join(pair.b_dir, "big.bin")

    def on_disk():
        try:
            return os.path.getsize(dst) == BIG
        except OSError:
            return False
    r = timed(pair, lambda: os.rename(staged, os.path.join(pair.a_dir, "big.bin")), on_disk,
              "the 1 GiB file", link=link)
    if sha256(os.path.join(pair.a_dir, "big.bin")) != sha256(dst):
        raise SystemExit("bench: big.bin differs on B")
    return r


def case_many(pair, staged, names, link=None):
    """(b) a tree of 10,000 files of 10 KiB moved into A's folder."""
    rels = [os.path.join("many", n) for n in reversed(names)]  # the last ones first: cheap

    def on_disk():
        for rel in rels:
            try:
                if os.path.getsize(os.path.join(pair.b_dir, rel)) != SMALL_SIZE:
                    return False
            except OSError:
                return False
        return True
    r = timed(pair, lambda: os.rename(staged, os.path.join(pair.a_dir, "many")), on_disk,
              "10,000 files", link=link)
    for rel in rels:
        with open(os.path.join(pair.a_dir, rel), "rb") as x, \
                open(os.path.join(pair.b_dir, rel), "rb") as y:
            if x.read() != y.read():
                raise SystemExit("bench: %s differs on B" % rel)
    return r


def read_or_none(path, offset=0, size=-1):
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            return f.read(size)
    except OSError:
        return None


def case_change(pair, reps, gap=1.5):
    """(c) a 1 KiB change to a 4 KiB file already in sync; reps results, one per change."""
    src = os.path.join(pair.a_dir, "note.txt")
    dst = os.path.join(pair.b_dir, "note.txt")
    content = bytearray(os.urandom(NOTE_SIZE))
    with open(src, "wb") as f:
        f.write(content)
    wait_for(lambda: read_or_none(dst) == bytes(content) and pair.in_sync(), 120, "note.txt")
    out = []
    for i in range(reps):
        time.sleep(gap)  # a change of its own, not one batch with the last
        off = (i * 1024) % NOTE_SIZE
        chunk = os.urandom(1024)
        content[off:off + 1024] = chunk
        want = bytes(content)

        def write():
            with open(src, "r+b") as f:
                f.seek(off)
                f.write(chunk)
        out.append(timed(pair, write, lambda: read_or_none(dst) == want, "the 1 KiB change",
                         limit=120, link=None))
    return out


def case_edit(pair, link=None):
    """(d) 1 MiB of new bytes written at the middle (512 MiB) of the 1 GiB file in sync."""
    src = os.path.join(pair.a_dir, "big.bin")
    dst = os.path.join(pair.b_dir, "big.bin")
    off = BIG // 2
    chunk = os.urandom(1 << 20)

    def write():
        with open(src, "r+b") as f:
            f.seek(off)
            f.write(chunk)

    def on_disk():
        try:
            return os.path.getsize(dst) == BIG and read_or_none(dst, off, 1 << 20) == chunk
        except OSError:
            return False
    r = timed(pair, write, on_disk, "the 1 MiB edit", link=link)
    if not same_file(src, dst):
        raise SystemExit("bench: big.bin differs on B after the edit")
    return r


def spread(values, fmt="%.3f"):
    """"median (min-max)" of a list."""
    return (fmt + " (" + fmt + "-" + fmt + ")") % (statistics.median(values), min(values),
                                                   max(values))


def in_ns(ns, argv):
    return ["ip", "netns", "exec", ns] + argv if ns else argv


class Ours:
    """veltrane-origin and two syncnode processes on one room, direct. With namespaces,
    the origin and A run in ns_a on addr_a, B in ns_b, and ICE gathers on every
    interface of each namespace (its loopback and its veth); otherwise all is on loopback."""

    def __init__(self, build, workdir, ns_a=None, ns_b=None, addr_a="127.0.0.1"):
        self.dir = workdir
        self.procs = []
        try:
            self.start(build, workdir, ns_a, ns_b, addr_a)
        except BaseException:
            self.close()  # what started so far, also when the start fails
            raise

    def start(self, build, workdir, ns_a, ns_b, addr_a):
        out = open(os.path.join(workdir, "origin.out"), "w")
        self.origin = subprocess.Popen(
            in_ns(ns_a, [os.path.join(build, "veltrane-origin"), "--listen", addr_a + ":0",
                         "--ice", "stun:127.0.0.1:9"]), stdout=out, stderr=subprocess.STDOUT)
        self.procs.append(self.origin)

        def url():
            m = re.search(r"listening on (\S+)", open(out.name).read())
            return m.group(1) if m else None
        url = wait_for(url, 20, "the origin")
        room = "bench" + hashlib.sha1(workdir.encode()).hexdigest()[:12]
        self.nodes, self.status_files, dirs = {}, {}, {}
        for name, ns in (("alpha", ns_a), ("beta", ns_b)):
            base = os.path.join(workdir, name)
            dirs[name] = os.path.join(base, "docs")
            os.makedirs(dirs[name])
            os.makedirs(os.path.join(base, "state"))
            self.status_files[name] = os.path.join(base, "status.json")
            argv = [os.path.join(build, "syncnode"), "--origin", url, "--room", room, "--name",
                    name, "--key", "key-" + name, "--state", os.path.join(base, "state"),
                    "--folder", "docs=" + dirs[name], "--no-relay", "--status-file",
                    self.status_files[name]]
            if ns:
                argv.append("--any-interface")
            log = open(os.path.join(workdir, name + ".log"), "w")
            p = subprocess.Popen(in_ns(ns, argv), stdout=log, stderr=subprocess.STDOUT)
            self.procs.append(p)
            self.nodes[name] = p
        self.a_dir, self.b_dir = dirs["alpha"], dirs["beta"]
        with open(os.path.join(self.a_dir, "hello.txt"), "w") as f:
            f.write("hello")
        wait_for(lambda: os.path.exists(os.path.join(self.b_dir, "hello.txt")), 60,
                 "our first file")

    def status(self, name):
        """The engine's status JSON of one side (asked for with SIGUSR1)."""
        import json
        path = self.status_files[name]
        try:
            os.unlink(path)
        except OSError:
            pass
        self.nodes[name].send_signal(signal.SIGUSR1)
        wait_for(lambda: os.path.exists(path), 10, "syncnode's status", step=0.002)
        with open(path) as f:
            return json.load(f)

    def pids_a(self):
        return [self.nodes["alpha"].pid]

    def pids_b(self):
        return [self.nodes["beta"].pid]

    def in_sync(self):
        folders = self.status("beta")["folders"] or []
        return all(f["needFiles"] == 0 and f["needBytes"] == 0 for f in folders)

    def app_bytes(self):
        return self.status("alpha")["servedBytes"]

    def relayed(self):
        return any(d["relayed"] for d in (self.status("alpha")["devices"] or []))

    def close(self):
        stop_all(list(reversed(self.procs)))


def staging_dir(workdir):
    d = os.path.join(workdir, "staging")
    os.makedirs(d, exist_ok=True)
    return d


def copy_tree(src, dst):
    shutil.copytree(src, dst)


def tempdir(prefix):
    return tempfile.mkdtemp(prefix=prefix)
