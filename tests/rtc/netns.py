"""A second network namespace joined to the test's own by a veth pair.

The test runs in a namespace of its own (cases.py unshares one when root); this
adds a neighbour on a link where multicast works, as two computers on one network:
198.18.0.1/24 on our side (vt-a), 198.18.0.2/24 on theirs (vt-b), whose default
route points back at us. Nothing here can reach any other network. The neighbour
lives as long as a holder process; commands run in it through `prefix`.
"""
import os
import subprocess
import time

OURS = "198.18.0.1"
THEIRS = "198.18.0.2"


def sh(*cmd):
    subprocess.run(list(cmd), check=True)


class Neighbour:
    def __enter__(self):
        self.holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "3600"])
        own = os.readlink("/proc/self/ns/net")
        path = "/proc/%d/ns/net" % self.holder.pid
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                if os.readlink(path) != own:
                    break
            except OSError:
                pass
            time.sleep(0.02)
        else:
            self.close()
            raise RuntimeError("the neighbour's namespace did not come up")
        self.prefix = ["nsenter", "--net=" + path]  # no "--": pair.py splits its commands on it
        try:
            sh("ip", "link", "add", "vt-a", "type", "veth", "peer", "name", "vt-b")
            sh("ip", "link", "set", "vt-b", "netns", str(self.holder.pid))
            sh("ip", "addr", "add", OURS + "/24", "dev", "vt-a")
            sh("ip", "link", "set", "vt-a", "up")
            inside = self.prefix + ["ip"]
            sh(*inside, "link", "set", "lo", "up")
            sh(*inside, "addr", "add", THEIRS + "/24", "dev", "vt-b")
            sh(*inside, "link", "set", "vt-b", "up")
            sh(*inside, "route", "add", "default", "via", OURS)
        except Exception:
            self.close()
            raise
        return self

    def close(self):
        subprocess.run(["ip", "link", "del", "vt-a"], stderr=subprocess.DEVNULL)
        self.holder.kill()
        self.holder.wait()

    def __exit__(self, *exc):
        self.close()
