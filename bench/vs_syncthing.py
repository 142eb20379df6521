#!/usr/bin/env python3
"""Ours beside Syncthing, the same cases in the same run: first on loopback, then
between two network namespaces joined by a veth pair (MTU 1500, 198.18.0.1 and
198.18.0.2; nothing else in them, so no route out). The namespace half needs root.

Cases, each for both programs (ours first, then Syncthing):
  1gib    one 1 GiB file A->B: seconds to in sync, CPU of A and B, peak RSS of either
  10k     10,000 files of 10 KiB in 100 folders: the same figures
  change  a 1 KiB change to a 4 KiB file already in sync: seconds from the write on A
          to identical content on B (REPS changes; median, min-max)
  edit    1 MiB of new bytes at the middle of the 1 GiB file in sync: seconds, and the
          bytes sent: by the programs' own counters (ours: piece bytes served,
          "servedBytes"; Syncthing: protocol bytes sent to B, before TLS, from
          /rest/system/connections) and, in the namespace half, on the veth (A->B,
          B->A; our signalling to the origin in A's namespace crosses it too)
"In sync" is: B's files identical on disk and the program says so (ours: B's status
needs no files and no bytes; Syncthing: B's /rest/db/completion is 100 with no need
bytes). Content is compared after every case (SHA-256 or cmp).

Syncthing (Debian's package, installed when missing) runs with every outside service
off: global and local discovery, relays, NAT traversal, STUN, upgrades, usage and crash
reports; listeners and GUI on the half's addresses; watcher on with a 1 s delay; each
instance knows the other's device id and address. Its config is checked after start and
its sockets are listed with ss: any address outside the half's ones stops the run.

Prints one line per case with both figures and ratios (ours/Syncthing), then one line
with all ratios.

usage: vs_syncthing.py BUILD_DIR [all|loopback|netns] [REPS]
"""
import ctypes
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time
import urllib.request
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sync_cases as sc  # noqa: E402

FOLDER = "bench"
NET = ("198.18.0.1", "198.18.0.2")
CLONE_NEWNET = 0x40000000


def say(text):
    print("vs-syncthing: " + text, flush=True)


# ---- network namespaces ----

_libc = ctypes.CDLL(None, use_errno=True)


class Namespaces:
    """Two namespaces joined by a veth pair; removed by close() (and with them the pair)."""

    def __init__(self):
        tag = "%d" % os.getpid()
        self.ns = ("vtbench-a-" + tag, "vtbench-b-" + tag)
        self.dev = ("vtba" + tag, "vtbb" + tag)
        self.made = []
        try:
            self.setup()
        except BaseException:
            self.close()
            raise

    def setup(self):
        for ns in self.ns:
            self.ip("netns", "add", ns)
            self.made.append(ns)
        self.ip("link", "add", self.dev[0], "mtu", "1500", "netns", self.ns[0], "type", "veth",
                "peer", "name", self.dev[1], "mtu", "1500", "netns", self.ns[1])
        for ns, dev, addr in zip(self.ns, self.dev, NET):
            # IPv4 only: no router solicitations or neighbour discovery in the counters.
            self.ip("netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1")
            self.ip("-n", ns, "link", "set", "lo", "up")
            self.ip("-n", ns, "addr", "add", addr + "/24", "dev", dev)
            self.ip("-n", ns, "link", "set", dev, "up")
        # ICE lists only interfaces that are up: wait for the carrier on both ends.
        sc.wait_for(lambda: all(self.operstate(ns, dev) == "UP" for ns, dev in
                                zip(self.ns, self.dev)), 10, "the veth pair", step=0.05)
        self.root = os.open("/proc/self/ns/net", os.O_RDONLY)

    @staticmethod
    def ip(*args):
        subprocess.run(("ip",) + args, check=True, stdout=subprocess.DEVNULL)

    @staticmethod
    def operstate(ns, dev):
        out = subprocess.run(["ip", "-n", ns, "-j", "link", "show", dev], check=True,
                             capture_output=True, text=True).stdout
        return json.loads(out)[0].get("operstate")

    def counters(self):
        """(bytes A sent on the veth, bytes A received)."""
        out = subprocess.run(["ip", "-n", self.ns[0], "-s", "-j", "link", "show", self.dev[0]],
                             check=True, capture_output=True, text=True).stdout
        stats = json.loads(out)[0]["stats64"]
        return stats["tx"]["bytes"], stats["rx"]["bytes"]

    def enter(self, ns):
        """Moves this thread into ns (None: back to the root namespace)."""
        if ns is None:
            fd = self.root
        else:
            fd = os.open("/run/netns/" + ns, os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            if ns is not None:
                os.close(fd)

    def close(self):
        for ns in self.made:
            subprocess.run(["ip", "netns", "del", ns], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        self.made = []


# ---- Syncthing ----

def find_syncthing():
    exe = shutil.which("syncthing")
    if exe:
        return exe
    if os.geteuid() != 0:
        raise SystemExit("vs-syncthing: syncthing is not installed and this is not root")
    say("installing syncthing (apt-get install -y syncthing)")
    cmd = ["apt-get", "install", "-y", "-o", "DPkg::Lock::Timeout=600", "syncthing"]
    if subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        subprocess.run(["apt-get", "update", "-o", "DPkg::Lock::Timeout=600"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    exe = shutil.which("syncthing")
    if not exe:
        raise SystemExit("vs-syncthing: syncthing could not be installed")
    return exe


OFF = [("globalAnnounceEnabled", "false"), ("localAnnounceEnabled", "false"),
       ("relaysEnabled", "false"), ("natEnabled", "false"), ("startBrowser", "false"),
       ("urAccepted", "-1"), ("autoUpgradeIntervalH", "0"), ("crashReportingEnabled", "false"),
       ("stunKeepaliveStartS", "0"), ("stunKeepaliveMinS", "0"),
       ("announceLANAddresses", "false")]


class Syncthing:
    """Two Syncthing instances sharing one folder, A at addrs[0], B at addrs[1], each in
    its namespace (or both on loopback)."""

    def __init__(self, exe, workdir, addrs, nets=None):
        self.nets = nets
        self.ns = nets.ns if nets else (None, None)
        self.addrs = addrs
        self.procs = []
        try:
            self.start(exe, workdir, addrs, nets)
        except BaseException:
            self.close()  # what started so far, also when the start fails
            raise

    def start(self, exe, workdir, addrs, nets):
        self.key = "".join(random.SystemRandom().choice("abcdefghijkmnopqrstuvwxyz23456789")
                           for _ in range(32))
        env = dict(os.environ, HOME=os.path.join(workdir, "sthome"), STNOUPGRADE="1",
                   STNORESTART="1", STNODEFAULTFOLDER="1")
        os.makedirs(env["HOME"])
        sides = []
        for name, addr in zip(("a", "b"), addrs):
            home = os.path.join(workdir, "st-" + name)
            folder = os.path.join(workdir, "st-" + name + "-folder")
            os.makedirs(os.path.join(folder, ".stfolder"))
            subprocess.run([exe, "generate", "--home=" + home, "--no-default-folder",
                            "--skip-port-probing"], env=env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            doc = ET.parse(os.path.join(home, "config.xml"))
            ports = (sc.free_port(), sc.free_port()) if not nets else (8384, 22000)
            sides.append({"home": home, "folder": folder, "doc": doc, "addr": addr,
                          "gui": ports[0], "listen": ports[1],
                          "id": doc.getroot().find("device").get("id")})
        for me, other in ((sides[0], sides[1]), (sides[1], sides[0])):
            self.configure(me, other)
        self.a_dir, self.b_dir = sides[0]["folder"], sides[1]["folder"]
        self.sides = sides
        for side, ns in zip(sides, self.ns):
            p = subprocess.Popen(sc.in_ns(ns, [exe, "serve", "--home=" + side["home"],
                                               "--no-browser", "--no-restart", "--no-upgrade",
                                               "--logfile=" + os.path.join(side["home"],
                                                                            "log.txt")]),
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(p)
        sc.wait_for(lambda: self.connected(), 60, "the two Syncthing instances to connect",
                    step=0.2)
        for i in range(2):
            sc.wait_for(lambda: self.rest(i, "/rest/db/status?folder=" + FOLDER)
                        .get("state") == "idle", 60, "Syncthing's folder", step=0.2)

    def configure(self, me, other):
        root = me["doc"].getroot()
        gui = root.find("gui")
        gui.find("address").text = "%s:%d" % (me["addr"], me["gui"])
        gui.find("apikey").text = self.key
        opts = root.find("options")
        for name, value in OFF + [("listenAddress", "tcp://%s:%d" % (me["addr"], me["listen"]))]:
            for el in opts.findall(name):
                opts.remove(el)
            ET.SubElement(opts, name).text = value
        dev = ET.fromstring(ET.tostring(root.find("device")))
        dev.set("id", other["id"])
        dev.set("name", "other")
        for el in dev.findall("address"):
            dev.remove(el)
        ET.SubElement(dev, "address").text = "tcp://%s:%d" % (other["addr"], other["listen"])
        root.insert(list(root).index(root.find("device")) + 1, dev)
        folder = ET.fromstring(ET.tostring(root.find("defaults/folder")))
        folder.set("id", FOLDER)
        folder.set("label", FOLDER)
        folder.set("path", me["folder"])
        folder.set("fsWatcherEnabled", "true")
        folder.set("fsWatcherDelayS", "1")
        for el in folder.findall("device"):
            folder.remove(el)
        for d in (me["id"], other["id"]):
            ET.SubElement(folder, "device", {"id": d, "introducedBy": ""})
        root.insert(list(root).index(root.find("device")), folder)
        me["doc"].write(os.path.join(me["home"], "config.xml"))

    def rest(self, i, path):
        url = "http://%s:%d%s" % (self.addrs[i], self.sides[i]["gui"], path)
        req = urllib.request.Request(url, headers={"X-API-Key": self.key})
        if self.nets:
            self.nets.enter(self.ns[i])
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return json.loads(r.read())
        except (OSError, ValueError):
            return {}
        finally:
            if self.nets:
                self.nets.enter(None)

    def connected(self):
        for p in self.procs:
            if p.poll() is not None:
                raise SystemExit("vs-syncthing: syncthing ended (see its log.txt)")
        conns = self.rest(0, "/rest/system/connections").get("connections", {})
        return conns.get(self.sides[1]["id"], {}).get("connected", False)

    def check_config(self):
        """Every outside service off, as the running instances report their config."""
        for i in range(2):
            opts = self.rest(i, "/rest/config").get("options", {})
            want = {"globalAnnounceEnabled": False, "localAnnounceEnabled": False,
                    "relaysEnabled": False, "natEnabled": False, "urAccepted": -1,
                    "autoUpgradeIntervalH": 0, "crashReportingEnabled": False,
                    "stunKeepaliveStartS": 0,
                    "listenAddresses": ["tcp://%s:%d" % (self.addrs[i],
                                                         self.sides[i]["listen"])]}
            bad = {k: opts.get(k) for k, v in want.items() if opts.get(k) != v}
            if bad:
                raise SystemExit("vs-syncthing: syncthing's config is not closed: %s" % bad)

    def pids_a(self):
        return sc.family(self.procs[0].pid)

    def pids_b(self):
        return sc.family(self.procs[1].pid)

    def in_sync(self):
        c = self.rest(1, "/rest/db/completion?folder=%s&device=%s"
                      % (FOLDER, self.sides[1]["id"]))
        return c.get("completion") == 100 and c.get("needBytes") == 0 and \
            c.get("needItems", 0) == 0 and c.get("needDeletes", 0) == 0

    def app_bytes(self):
        conns = self.rest(0, "/rest/system/connections").get("connections", {})
        return conns.get(self.sides[1]["id"], {}).get("outBytesTotal", 0)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def check_sockets(pids, allowed, ns, what):
    """Every TCP and UDP socket of pids is bound to an allowed address (no wildcard) and
    talks only to allowed addresses. Returns how many sockets there are."""
    out = subprocess.run(sc.in_ns(ns, ["ss", "-tuanpH"]), capture_output=True, text=True,
                         check=True).stdout
    seen = 0
    for line in out.splitlines():
        if not any("pid=%d," % p in line for p in pids):
            continue
        seen += 1
        local, peer = line.split()[4:6]
        hosts = [(local.rsplit(":", 1)[0].strip("[]").split("%")[0], False),
                 (peer.rsplit(":", 1)[0].strip("[]").split("%")[0], True)]
        for host, is_peer in hosts:
            if host in allowed or (is_peer and host in ("*", "0.0.0.0", "::")):
                continue
            raise SystemExit("vs-syncthing: %s has a socket outside %s: %s"
                             % (what, allowed, line))
    return seen


# ---- one half ----

def fmt_case(r):
    return "%.2f s, CPU A %.2f s B %.2f s, peak RSS %.0f MiB" % (r.secs, r.cpu_a, r.cpu_b, r.peak)


def ratio(a, b):
    return a / b if b else float("inf")


def run_half(label, build, exe, reps, nets, leftovers):
    """The four cases on one half. Its folders are removed only after both halves
    (leftovers): on ext4 without a journal, new inodes skip those freed in the last
    30 s, and a half started right after 40,000 files were deleted pays that in its
    first program's 10,000-file case, not in the second's."""
    work = sc.tempdir("vtvs-%s-" % label)
    leftovers.append(work)
    ours = theirs = None
    ratios = []
    try:
        addrs = NET if nets else ("127.0.0.1", "127.0.0.1")
        ns = nets.ns if nets else (None, None)
        link = nets.counters if nets else None
        os.makedirs(os.path.join(work, "ours"))
        ours = sc.Ours(build, os.path.join(work, "ours"), ns[0], ns[1], addrs[0])
        if ours.relayed():
            raise SystemExit("vs-syncthing: our route is relayed, not direct")
        os.makedirs(os.path.join(work, "theirs"))
        theirs = Syncthing(exe, os.path.join(work, "theirs"), addrs, nets)
        theirs.check_config()
        allowed = list(addrs) + ["127.0.0.1"]
        n = check_sockets(theirs.pids_a(), allowed, ns[0], "syncthing A") + \
            check_sockets(theirs.pids_b(), allowed, ns[1], "syncthing B")
        m = check_sockets(ours.pids_a(), allowed, ns[0], "syncnode A") + \
            check_sockets(ours.pids_b(), allowed, ns[1], "syncnode B")
        say("%s: syncthing config has discovery, relays, NAT, STUN, upgrades, usage and crash "
            "reports off; its %d sockets and our %d are all on %s"
            % (label, n, m, " and ".join(sorted(set(addrs)))))
        staging = sc.staging_dir(work)
        pairs = (("ours", ours), ("syncthing", theirs))

        # (a) one 1 GiB file
        sc.make_big(os.path.join(staging, "big-ours"))
        shutil.copyfile(os.path.join(staging, "big-ours"), os.path.join(staging, "big-syncthing"))
        res = {k: sc.case_big(p, os.path.join(staging, "big-" + k), link) for k, p in pairs}
        ratios.append(report(label, "1gib", res))

        # (b) 10,000 files of 10 KiB
        names = sc.make_many(os.path.join(staging, "many-ours"))
        sc.copy_tree(os.path.join(staging, "many-ours"), os.path.join(staging, "many-syncthing"))
        res = {k: sc.case_many(p, os.path.join(staging, "many-" + k), names, link)
               for k, p in pairs}
        ratios.append(report(label, "10k", res))

        # (c) a 1 KiB change
        res = {k: sc.case_change(p, reps) for k, p in pairs}
        med = {k: sorted(r.secs for r in v)[len(v) // 2] for k, v in res.items()}
        say("%s change: ours %s s | syncthing %s s (median (min-max) of %d) | ratio %.2f"
            % (label, sc.spread([r.secs for r in res["ours"]]),
               sc.spread([r.secs for r in res["syncthing"]]), reps,
               ratio(med["ours"], med["syncthing"])))
        ratios.append(("change", ratio(med["ours"], med["syncthing"]), None))

        # (d) a 1 MiB edit in the middle of the 1 GiB file
        res = {k: sc.case_edit(p, link) for k, p in pairs}
        o, t = res["ours"], res["syncthing"]
        line = ("%s edit: ours %.2f s, sent %.2f MiB, CPU A %.2f s B %.2f s | syncthing %.2f s, "
                "sent %.2f MiB, CPU A %.2f s B %.2f s | ratio time %.2f, sent %.2f"
                % (label, o.secs, o.sent / 2**20, o.cpu_a, o.cpu_b, t.secs, t.sent / 2**20,
                   t.cpu_a, t.cpu_b, ratio(o.secs, t.secs), ratio(o.sent, t.sent)))
        say(line + " (sent: ours piece bytes served, syncthing protocol bytes to B)")
        bytes_ratio = ratio(o.sent, t.sent)
        if nets:
            say("%s edit on the veth: ours A->B %.2f MiB, B->A %.2f MiB | syncthing A->B %.2f MiB,"
                " B->A %.2f MiB | ratio A->B %.2f, both ways %.2f"
                % (label, o.link[0] / 2**20, o.link[1] / 2**20, t.link[0] / 2**20,
                   t.link[1] / 2**20, ratio(o.link[0], t.link[0]),
                   ratio(sum(o.link), sum(t.link))))
            bytes_ratio = ratio(o.link[0], t.link[0])
        ratios.append(("edit", ratio(o.secs, t.secs), bytes_ratio))
        return ratios
    finally:
        for p in (ours, theirs):
            if p:
                p.close()


def report(label, case, res):
    o, t = res["ours"], res["syncthing"]
    r = (ratio(o.secs, t.secs), ratio(o.cpu_a + o.cpu_b, t.cpu_a + t.cpu_b), ratio(o.peak, t.peak))
    extra = ""
    if o.link:
        extra = " | on the veth A->B: ours %.1f MiB, syncthing %.1f MiB" % (o.link[0] / 2**20,
                                                                          t.link[0] / 2**20)
    say("%s %s: ours %s | syncthing %s | ratio time %.2f, CPU %.2f, peak RSS %.2f%s"
        % (label, case, fmt_case(o), fmt_case(t), r[0], r[1], r[2], extra))
    return (case, r[0], r[1], r[2])


def summary(label, ratios):
    parts = []
    for item in ratios:
        if item[0] in ("1gib", "10k"):
            parts.append("%s time %.2f CPU %.2f RSS %.2f" % item)
        elif item[0] == "change":
            parts.append("change %.2f" % item[1])
        else:
            parts.append("edit time %.2f bytes %.2f" % item[1:])
    return "%s: %s" % (label, ", ".join(parts))


def main():
    build = sys.argv[1]
    which = sys.argv[2] if len(sys.argv) > 2 else "all"
    reps = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    for prog in ("syncnode", "veltrane-origin"):
        if not os.access(os.path.join(build, prog), os.X_OK):
            raise SystemExit("vs-syncthing: %s/%s is missing" % (build, prog))
    # SIGTERM and SIGHUP end the run through the same clean-up as an error.
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, lambda *_: sys.exit(1))
    exe = find_syncthing()
    say("syncthing: " + subprocess.run([exe, "--version"], capture_output=True,
                                       text=True).stdout.strip())
    lines = []
    leftovers = []
    try:
        if which in ("all", "loopback"):
            lines.append(summary("loopback",
                                 run_half("loopback", build, exe, reps, None, leftovers)))
        if which in ("all", "netns"):
            if os.geteuid() != 0:
                say("not root: the namespace half is skipped (loopback only)")
            else:
                nets = Namespaces()
                try:
                    say("netns: %s (%s) and %s (%s), veth MTU 1500, no route out"
                        % (nets.ns[0], NET[0], nets.ns[1], NET[1]))
                    lines.append(summary("netns",
                                         run_half("netns", build, exe, reps, nets, leftovers)))
                finally:
                    nets.close()
    finally:
        for work in leftovers:
            shutil.rmtree(work, ignore_errors=True)
    say("ratios ours/syncthing: " + "; ".join(lines))


if __name__ == "__main__":
    main()
