#!/usr/bin/env python3
"""Two syncnode processes on a bad network, one named case per run.

usage: netem_test.py BUILD_DIR CASE

The test runs in a network namespace of its own (root only; otherwise it is skipped)
holding the origin, A and, for the relay case, coturn, on 198.18.0.1. B runs in a
second namespace on 198.18.0.2. The two are joined by linkem.py, a userspace link
with netem's loss, delay and reordering between two TUN devices (this kernel has no
netem queue). Each case connects A and B on a clean link, sets the link as the case
says, puts a folder of one 64 MiB file and 300 small files into A's, and waits until
B holds every file byte for byte and says it needs nothing. It prints the seconds
the transfer took.

Cases:
  clean    the link as it is (the others' baseline)
  loss     5 % of the packets lost, each way
  delay    200 ms each way
  reorder  10 ms each way, a quarter of the packets sent at once past the held ones
  outage   the link drops every packet for 30 s once B has part of the data
  relay    B's firewall drops direct UDP to and from A (but not coturn's port): the
           peers fall back to the relay, and the transfer goes through it
"""
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
A_ADDR, B_ADDR = "198.18.0.1", "198.18.0.2"
SKIP = 77
BIG = 64 << 20
SMALL = 300
CASE_LIMIT = 1500  # seconds for one transfer (the delay case takes about 700 here)
OUTAGE = 30

CASES = {
    "clean": "",
    "loss": "loss=5",
    "delay": "delay=200",
    "reorder": "delay=10 reorder=25",
    "outage": "",
    "relay": "",
}


def say(text):
    print("netem: " + text, flush=True)


def fail(text):
    say("FAILED: " + text)
    sys.exit(1)


def wait_for(cond, limit, what, step=0.05):
    end = time.time() + limit
    while time.time() < end:
        value = cond()
        if value:
            return value
        time.sleep(step)
    fail("timed out waiting for " + what)


def run(*cmd):
    subprocess.run(list(cmd), check=True, stdout=subprocess.DEVNULL)


class Network:
    """Our namespace (A) and a neighbour (B) joined by a linkem link."""

    def __init__(self, workdir):
        self.procs = []
        self.link = subprocess.Popen([sys.executable, os.path.join(HERE, "linkem.py"), "vt-a", "vt-b"],
                                     stdin=subprocess.PIPE, stdout=open(os.path.join(workdir, "linkem.out"), "w"),
                                     stderr=subprocess.STDOUT, text=True)
        self.procs.append(self.link)
        self.holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "3600"])
        self.procs.append(self.holder)
        own = os.readlink("/proc/self/ns/net")
        ns = "/proc/%d/ns/net" % self.holder.pid
        wait_for(lambda: os.path.exists(ns) and os.readlink(ns) != own, 10, "the neighbour")
        wait_for(lambda: "ready" in open(os.path.join(workdir, "linkem.out")).read(), 10, "the link")
        self.prefix = ["nsenter", "--net=" + ns]
        run("ip", "link", "set", "vt-b", "netns", str(self.holder.pid))
        for prefix, dev, addr in (([], "vt-a", A_ADDR), (self.prefix, "vt-b", B_ADDR)):
            # IPv4 only, and a LAN's MTU.
            run(*prefix, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1")
            run(*prefix, "ip", "link", "set", "lo", "up")
            run(*prefix, "ip", "addr", "add", addr + "/24", "dev", dev)
            run(*prefix, "ip", "link", "set", dev, "mtu", "1500", "up")

    def set(self, settings):
        say("link: " + (settings or "clean"))
        self.tell(settings)

    def tell(self, line):
        self.link.stdin.write(line + "\n")
        self.link.stdin.flush()

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()


class Turn:
    """coturn on A's address, with shared-secret credentials handed out by the origin."""

    def __init__(self, workdir):
        self.port = 3478
        self.secret_file = os.path.join(workdir, "relay-secret")
        with open(self.secret_file, "w") as f:
            f.write("netem-relay-secret")
        self.log = os.path.join(workdir, "turn.log")
        self.proc = subprocess.Popen(
            ["turnserver", "-n", "--listening-ip=" + A_ADDR, "--relay-ip=" + A_ADDR,
             "--listening-port=%d" % self.port, "--min-port=50000", "--max-port=50200",
             "--use-auth-secret", "--static-auth-secret=netem-relay-secret", "--realm=veltrane",
             "--fingerprint", "--no-tls", "--no-dtls", "--no-cli",
             "--db=" + os.path.join(workdir, "turndb"), "--pidfile=" + os.path.join(workdir, "turn.pid"),
             "--log-file=stdout", "--simple-log"], stdout=open(self.log, "w"), stderr=subprocess.STDOUT)

        def ready():
            if self.proc.poll() is not None:
                return True
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                return s.connect_ex((A_ADDR, self.port)) == 0
        try:
            wait_for(ready, 10, "coturn")
        except SystemExit:
            self.proc.kill()
            self.proc.wait()
            raise
        if self.proc.poll() is not None:
            fail("coturn ended at start:\n" + open(self.log).read())

    def origin_args(self):
        return ["--relay", "turn:%s:%d?transport=udp" % (A_ADDR, self.port),
                "--relay-secret-file", self.secret_file]


def firewall_direct_udp(net, turn_port):
    """B drops every UDP packet to or from A's address but coturn's own port."""
    rules = """
table inet vtwall {
  chain out { type filter hook output priority 0; ip daddr %(a)s udp dport != %(p)d counter drop; }
  chain in { type filter hook input priority 0; ip saddr %(a)s udp sport != %(p)d counter drop; }
}
""" % {"a": A_ADDR, "p": turn_port}
    subprocess.run(net.prefix + ["nft", "-f", "-"], input=rules, text=True, check=True)


def dropped_by_firewall(net):
    out = subprocess.run(net.prefix + ["nft", "-j", "list", "table", "inet", "vtwall"], check=True,
                         capture_output=True, text=True).stdout
    total = 0
    for item in json.loads(out)["nftables"]:
        for expr in item.get("rule", {}).get("expr", []):
            if "counter" in expr:
                total += expr["counter"]["packets"]
    return total


class Nodes:
    """The origin and A in our namespace, B in the neighbour's."""

    def __init__(self, build, workdir, net, relay=None):
        self.dir = workdir
        self.procs = []
        out = os.path.join(workdir, "origin.log")
        args = [os.path.join(build, "veltrane-origin"), "--listen", A_ADDR + ":0", "--ice",
                "stun:127.0.0.1:9"] + (relay.origin_args() if relay else [])
        self.procs.append(subprocess.Popen(args, stdout=open(out, "w"), stderr=subprocess.STDOUT))
        url = wait_for(lambda: next((w for w in open(out).read().split() if w.startswith("http://")),
                                    None), 20, "the origin")
        self.nodes, self.status_files, self.folders = {}, {}, {}
        for name, prefix in (("alpha", []), ("beta", net.prefix)):
            base = os.path.join(workdir, name)
            self.folders[name] = os.path.join(base, "docs")
            os.makedirs(self.folders[name])
            os.makedirs(os.path.join(base, "state"))
            self.status_files[name] = os.path.join(base, "status.json")
            argv = prefix + [os.path.join(build, "syncnode"), "--origin", url, "--room", "netemroom",
                             "--name", name, "--key", "key-" + name, "--state",
                             os.path.join(base, "state"), "--folder", "docs=" + self.folders[name],
                             "--any-interface", "--status-file", self.status_files[name]]
            if os.environ.get("VELTRANE_DEBUG"):
                argv.append("--debug")
            if not relay:
                argv.append("--no-relay")  # the bad link itself is what is tested
            p = subprocess.Popen(argv, stdout=open(os.path.join(workdir, name + ".log"), "w"),
                                 stderr=subprocess.STDOUT)
            self.procs.append(p)
            self.nodes[name] = p

    def status(self, name):
        path = self.status_files[name]
        try:
            os.unlink(path)
        except OSError:
            pass
        self.nodes[name].send_signal(signal.SIGUSR1)
        wait_for(lambda: os.path.exists(path), 10, "the status of " + name, step=0.01)
        with open(path) as f:
            return json.load(f)

    def check_running(self):
        for name, p in self.nodes.items():
            if p.poll() is not None:
                fail("%s ended with %s; its log:\n%s" % (name, p.returncode, self.log_tail(name)))

    def log_tail(self, name, lines=40):
        with open(os.path.join(self.dir, name + ".log")) as f:
            return "".join(f.readlines()[-lines:])

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.procs):
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def make_data(top):
    """One 64 MiB file and 300 small files (1 byte to 16 KiB) in ten folders; the
    list of (relative path, sha256)."""
    rnd = random.Random(5)
    files = [("big.bin", BIG)] + [("d%d/f%03d.txt" % (i % 10, i), rnd.randint(1, 16384))
                                  for i in range(SMALL)]
    out = []
    for rel, size in files:
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        h = hashlib.sha256()
        with open(path, "wb") as f:
            left = size
            while left:
                block = os.urandom(min(left, 1 << 20))
                h.update(block)
                f.write(block)
                left -= len(block)
        out.append((rel, h.hexdigest()))
    return out


def digest(path):
    h = hashlib.sha256()
    try:
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
    except OSError:
        return None
    return h.hexdigest()


def tree(top):
    found = set()
    for root, _, names in os.walk(top):
        for n in names:
            found.add(os.path.relpath(os.path.join(root, n), top))
    return found


def transfer(case, nodes, net, expected):
    """Moves the data into A's folder and waits until B holds it and needs nothing;
    the seconds it took."""
    staging = os.path.join(nodes.dir, "staging", "data")
    a_dir, b_dir = nodes.folders["alpha"], nodes.folders["beta"]
    t0 = time.time()
    os.rename(staging, os.path.join(a_dir, "data"))
    outage_done = case != "outage"
    sizes = {rel: (BIG if rel == "big.bin" else None) for rel, _ in expected}
    deadline = t0 + CASE_LIMIT
    while time.time() < deadline:
        nodes.check_running()
        if not outage_done:
            # Part of the big file is in: the link goes down for a while.
            st = nodes.status("beta")
            need = sum(f["needBytes"] for f in st["folders"] or [])
            if 0 < need < BIG - (8 << 20):
                net.set("loss=100")
                time.sleep(OUTAGE)
                net.set("loss=0")
                outage_done = True
                say("the link was down for %d s with %.1f MiB still to come" % (OUTAGE, need / 2**20))
        big = os.path.join(b_dir, "data", "big.bin")
        if os.path.exists(big) and os.path.getsize(big) == sizes["big.bin"]:
            st = nodes.status("beta")
            folders = st["folders"] or []
            if folders and all(f["needFiles"] == 0 and f["needBytes"] == 0 for f in folders) and \
                    all(digest(os.path.join(b_dir, "data", rel)) == h for rel, h in expected):
                if not outage_done:
                    fail("the transfer ended before the outage could begin")
                return time.time() - t0
        time.sleep(0.25)
    fail("%s: B did not receive everything in %d s; B's log:\n%s" % (case, CASE_LIMIT,
                                                                     nodes.log_tail("beta")))


def main():
    if os.geteuid() != 0:
        say("SKIPPED: needs root, for network namespaces")
        sys.exit(SKIP)
    if not os.environ.get("VELTRANE_NETNS"):
        # A network of our own: nothing here can reach any other, and ports are ours.
        os.environ["VELTRANE_NETNS"] = "1"
        os.execvp("unshare", ["unshare", "--net", "--", sys.executable] + sys.argv)
    # A timeout's SIGTERM still stops what the case started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("netem: terminated"))
    build, case = sys.argv[1], sys.argv[2]
    if case not in CASES:
        sys.exit("unknown case " + case)
    if case == "relay" and not shutil.which("nft"):
        say("SKIPPED: the relay case needs nft (Debian nftables)")
        sys.exit(SKIP)
    workdir = tempfile.mkdtemp(prefix="vtnetem-")
    net = nodes = turn = None
    try:
        net = Network(workdir)
        if case == "relay":
            turn = Turn(workdir)
            firewall_direct_udp(net, turn.port)
        nodes = Nodes(build, workdir, net, relay=turn)
        staging = os.path.join(workdir, "staging", "data")
        expected = make_data(staging)
        # Connected once a first file made on A is on B.
        with open(os.path.join(nodes.folders["alpha"], "hello.txt"), "w") as f:
            f.write("hello")
        t0 = time.time()
        wait_for(lambda: nodes.check_running() or
                 os.path.exists(os.path.join(nodes.folders["beta"], "hello.txt")), 120, "the first file")
        say("connected in %.1f s" % (time.time() - t0))
        net.set(CASES[case])
        secs = transfer(case, nodes, net, expected)
        b_files = tree(os.path.join(nodes.folders["beta"], "data"))
        if b_files != {rel for rel, _ in expected}:
            fail("B's folder holds other files: %s" % sorted(b_files ^ {rel for rel, _ in expected})[:10])
        net.tell("stats")
        if case == "relay":
            devices = nodes.status("alpha")["devices"] or []
            if not devices or not all(d["relayed"] for d in devices):
                fail("A's status does not say relayed: %s" % devices)
            if not (nodes.status("beta")["devices"] or [{}])[0].get("relayed"):
                fail("B's status does not say relayed")
            dropped = dropped_by_firewall(net)
            if dropped == 0:
                fail("the firewall dropped nothing: the direct route was never tried")
            say("relayed; B's firewall dropped %d direct packets" % dropped)
        say("case %s passed: %d files, %.0f MiB in %.1f s" % (case, len(expected),
                                                              (BIG + 0.0) / 2**20, secs))
    finally:
        if nodes:
            nodes.close()
        if turn:
            turn.proc.terminate()
            turn.proc.wait()
        if net:
            net.close()
            time.sleep(0.1)
            print(open(os.path.join(workdir, "linkem.out")).read(), end="")
        if os.environ.get("VELTRANE_KEEP"):
            say("kept " + workdir)
        else:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
