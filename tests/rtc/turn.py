"""Starts coturn on 127.0.0.1 for a test, with shared-secret credentials."""
import base64
import hashlib
import hmac
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time


def free_port(kind=socket.SOCK_DGRAM):
    """A port free for both UDP and TCP on 127.0.0.1."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, kind) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        other = socket.SOCK_STREAM if kind == socket.SOCK_DGRAM else socket.SOCK_DGRAM
        try:
            with socket.socket(socket.AF_INET, other) as s:
                s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
    raise RuntimeError("no free port")


def credentials(secret, name="test", ttl=3600):
    user = "%d:%s" % (int(time.time()) + ttl, name)
    cred = base64.b64encode(hmac.new(secret.encode(), user.encode(), hashlib.sha1).digest()).decode()
    return user, cred


class Turn:
    """A coturn process; use as a context manager. `extra_ports` adds listeners."""

    def __init__(self, secret="turn-secret", extra_ports=()):
        self.secret = secret
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="vtturn-")
        relay_base = 49152 + (os.getpid() * 7) % 12000
        args = ["turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                "--listening-port=%d" % self.port, "--min-port=%d" % relay_base,
                "--max-port=%d" % (relay_base + 200), "--use-auth-secret",
                "--static-auth-secret=" + secret, "--realm=veltrane", "--fingerprint",
                "--no-tls", "--no-dtls", "--no-cli", "--allow-loopback-peers",
                "--db=" + os.path.join(self.dir, "turndb"),
                "--pidfile=" + os.path.join(self.dir, "turn.pid"),
                "--log-file=stdout", "--simple-log"]
        for p in extra_ports:
            args.append("--aux-server=127.0.0.1:%d" % p)
        self.log = open(os.path.join(self.dir, "log.txt"), "w")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT)
        self._wait_ready()

    def _wait_ready(self):
        deadline = time.time() + 10
        while time.time() < deadline:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    return
            if self.proc.poll() is not None:
                raise RuntimeError("coturn ended: see " + self.log.name)
            time.sleep(0.05)
        raise RuntimeError("coturn did not start")

    def server(self, transport="udp", good=True):
        user, cred = credentials(self.secret if good else "wrong-secret")
        return "turn:127.0.0.1:%d?transport=%s,%s,%s" % (self.port, transport, user, cred)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
