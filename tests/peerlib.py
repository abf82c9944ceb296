"""Shared pieces of the peer tests that drive our host tools against the
Linux kernel: outcomes, a command runner, and a pair of network namespaces
joined by a veth link."""

import os
import random
import socket
import subprocess

SKIP = 77


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run(cmd, check_rc=True, **kw):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if check_rc and p.returncode != 0:
        raise Failure("%s failed (%d): %s" % (" ".join(cmd), p.returncode, p.stdout.strip()))
    return p


def remove_stale_namespaces(prefix, roles):
    """Removes the namespaces "<prefix>-<role>-<pid>-<n>" of earlier runs that
    were killed (by a time-out) before they could clean up: their process is
    gone."""
    for line in run(["ip", "netns", "list"], check_rc=False).stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        parts = name.split("-")
        if len(parts) == 4 and parts[0] == prefix and parts[1] in roles and parts[2].isdigit():
            if not os.path.exists("/proc/" + parts[2]):
                run(["ip", "netns", "del", name], check_rc=False)


class NamespacePair:
    """Two namespaces joined by a veth pair, IPv6 off so the link stays quiet:
    the peer's end (`peer_dev` in `peer`, with `peer_ip`/24) and the end our
    tool attaches to (`wire_dev` in `wire`, no address)."""

    def __init__(self, prefix, peer_role, peer_dev, wire_dev, peer_ip):
        tag = "%d-%d" % (os.getpid(), random.randrange(1 << 30))
        self.prefix, self.peer_role = prefix, peer_role
        self.peer = "%s-%s-%s" % (prefix, peer_role, tag)
        self.wire = "%s-wire-%s" % (prefix, tag)
        self.peer_dev, self.wire_dev, self.peer_ip = peer_dev, wire_dev, peer_ip
        self.made = []

    def __enter__(self):
        if os.geteuid() != 0:
            raise Skip("needs root for network namespaces")
        remove_stale_namespaces(self.prefix, (self.peer_role, "wire"))
        for ns in (self.peer, self.wire):
            p = run(["ip", "netns", "add", ns], check_rc=False)
            if p.returncode != 0:
                raise Skip("cannot create network namespaces: " + p.stdout.strip())
            self.made.append(ns)
        p = run(["ip", "link", "add", self.peer_dev, "netns", self.peer, "type", "veth", "peer", "name",
                 self.wire_dev, "netns", self.wire], check_rc=False)
        if p.returncode != 0:
            raise Skip("cannot create a veth pair: " + p.stdout.strip())
        for ns, dev in ((self.peer, self.peer_dev), (self.wire, self.wire_dev)):
            for conf in ("all", "default", dev):
                run(["ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=1" % conf])
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
        run(["ip", "-n", self.peer, "addr", "add", self.peer_ip + "/24", "dev", self.peer_dev])
        run(["ip", "-n", self.peer, "link", "set", self.peer_dev, "up"])
        run(["ip", "-n", self.wire, "link", "set", self.wire_dev, "up"])
        return self

    def __exit__(self, *exc):
        for ns in reversed(self.made):
            run(["ip", "netns", "del", ns], check_rc=False)
        return False


def udp_echo_exchange(target, port, source, sizes, timeout):
    """Sends a datagram of each size (seeded random payload) from source to
    target:port and waits for its echo; yields (size, verdict, detail) with
    verdict "ok", "none" (nothing within timeout) or "wrong"."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.bind((source, 0))
    s.settimeout(timeout)
    try:
        for n, size in enumerate(sizes):
            rnd = random.Random(size * 31 + n)
            data = bytes(rnd.getrandbits(8) for _ in range(size))
            s.sendto(data, (target, port))
            try:
                reply, sender = s.recvfrom(70000)
            except socket.timeout:
                yield size, "none", ""
                continue
            if sender != (target, port):
                yield size, "wrong", "from %s:%d" % sender
            elif reply != data:
                common = min(len(reply), len(data))
                first = next((i for i in range(common) if reply[i] != data[i]), common)
                yield size, "wrong", "got %d bytes, first difference at byte %d" % (len(reply), first)
            else:
                yield size, "ok", ""
    finally:
        s.close()
