"""Shared pieces of the peer tests that drive our host tools against the
Linux kernel: outcomes, a command runner, a work directory, and a pair of
network namespaces joined by a veth link.

A case skips (exit SKIP, which CTest knows by SKIP_RETURN_CODE) only for
want of root rights. Run as root, whatever it needs must work: a
namespace or link that cannot be made is a failure."""

import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

SKIP = 77


class Skip(Exception):
    pass


def need_root(what):
    if os.geteuid() != 0:
        raise Skip("needs root for " + what)


def stop_on_sigterm():
    """Turns SIGTERM into an ordinary exit, so that the cleanup of `finally`
    blocks and `with` statements runs."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))


def work_dir(prefix):
    """A new directory "<prefix>-<pid>-XXXXXX" in the temporary directory
    for the files of this process, after removing those of earlier runs
    whose process is gone (killed before they could clean up). The caller
    removes it."""
    base = tempfile.gettempdir()
    for name in os.listdir(base):
        parts = name[len(prefix) + 1:].split("-")
        if name.startswith(prefix + "-") and len(parts) == 2 and parts[0].isdigit() and \
                not os.path.exists("/proc/" + parts[0]):
            shutil.rmtree(os.path.join(base, name), ignore_errors=True)
    return tempfile.mkdtemp(prefix="%s-%d-" % (prefix, os.getpid()))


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
        need_root("network namespaces")
        remove_stale_namespaces(self.prefix, (self.peer_role, "wire"))
        try:
            self._build()
        except BaseException:
            self.__exit__()  # a with statement calls it only after a complete __enter__
            raise
        return self

    def _build(self):
        for ns in (self.peer, self.wire):
            run(["ip", "netns", "add", ns])
            self.made.append(ns)
        run(["ip", "link", "add", self.peer_dev, "netns", self.peer, "type", "veth", "peer", "name",
             self.wire_dev, "netns", self.wire])
        for ns, dev in ((self.peer, self.peer_dev), (self.wire, self.wire_dev)):
            for conf in ("all", "default", dev):
                run(["ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=1" % conf])
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
        run(["ip", "-n", self.peer, "addr", "add", self.peer_ip + "/24", "dev", self.peer_dev])
        run(["ip", "-n", self.peer, "link", "set", self.peer_dev, "up"])
        run(["ip", "-n", self.wire, "link", "set", self.wire_dev, "up"])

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
