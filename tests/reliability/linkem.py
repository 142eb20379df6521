#!/usr/bin/env python3
"""A point-to-point link with loss, delay and reordering, between two TUN devices.

usage: linkem.py DEV_A DEV_B

Makes the two TUN devices (IP packets, no header) in the namespace it starts in and
prints "linkem: ready"; the caller then addresses them and may move one into another
namespace (the open descriptors go with it). Each packet read from one device is
written to the other, after the link's current settings decide its fate, as the
kernel's netem queue would on both ends of a wire:

  loss=P      drop P percent of the packets (100: the link is down)
  delay=MS    hold each packet MS milliseconds
  reorder=P   send P percent of the packets at once, past those being held
  limit=N     hold at most N packets a direction; later ones are dropped

Settings are read from standard input, one line each ("loss=5 delay=200"); a line
replaces every setting it names and keeps the others. "stats" prints what each
direction passed and dropped. The link ends with its standard input.
"""
import fcntl
import heapq
import os
import random
import struct
import sys
import threading
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


class Link:
    def __init__(self, fds):
        self.fds = fds
        self.settings = {"loss": 0.0, "delay": 0.0, "reorder": 0.0, "limit": 1000}
        self.cv = threading.Condition()
        self.held = []  # (due, seq, direction, packet)
        self.in_flight = [0, 0]
        self.passed = [0, 0]
        self.dropped = [0, 0]
        self.seq = 0

    def set(self, line):
        with self.cv:
            for word in line.split():
                key, _, value = word.partition("=")
                if key not in self.settings:
                    raise ValueError("unknown setting " + key)
                self.settings[key] = float(value)
            self.cv.notify()

    def stats(self):
        with self.cv:
            return "linkem: a->b passed %d dropped %d, b->a passed %d dropped %d" % (
                self.passed[0], self.dropped[0], self.passed[1], self.dropped[1])

    def read_loop(self, direction):
        src, dst = self.fds[direction], self.fds[1 - direction]
        while True:
            try:
                pkt = os.read(src, 65536)
            except OSError:
                return
            with self.cv:
                s = self.settings
                if random.random() * 100 < s["loss"] or self.in_flight[direction] >= s["limit"]:
                    self.dropped[direction] += 1
                    continue
                self.passed[direction] += 1
                if s["delay"] <= 0 or random.random() * 100 < s["reorder"]:
                    now = True
                else:
                    now = False
                    self.seq += 1
                    self.in_flight[direction] += 1
                    heapq.heappush(self.held, (time.monotonic() + s["delay"] / 1000, self.seq,
                                               direction, pkt))
                    self.cv.notify()
            if now:
                write(dst, pkt)

    def write_loop(self):
        while True:
            with self.cv:
                while not self.held or self.held[0][0] > time.monotonic():
                    self.cv.wait(self.held[0][0] - time.monotonic() if self.held else None)
                _, _, direction, pkt = heapq.heappop(self.held)
                self.in_flight[direction] -= 1
            write(self.fds[1 - direction], pkt)


def write(fd, pkt):
    try:
        os.write(fd, pkt)
    except OSError:
        pass  # the device is down or gone: the packet is lost, as on a wire


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: linkem.py DEV_A DEV_B")
    link = Link([open_tun(sys.argv[1]), open_tun(sys.argv[2])])
    for direction in (0, 1):
        threading.Thread(target=link.read_loop, args=(direction,), daemon=True).start()
    threading.Thread(target=link.write_loop, daemon=True).start()
    print("linkem: ready", flush=True)
    for line in sys.stdin:
        line = line.strip()
        if line == "stats":
            print(link.stats(), flush=True)
        elif line:
            link.set(line)
            print("linkem: " + line, flush=True)


if __name__ == "__main__":
    main()
