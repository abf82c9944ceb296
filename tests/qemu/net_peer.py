#!/usr/bin/env python3
"""The Linux side of the emulator's network tests: talks to RavonetHost.efi
(UDP4 children above Ravonet over the platform network drivers, under
U-Boot) through the tap of the run's network namespace, and judges what it
sees there.

    net_peer.py --log SERIAL_LOG --work DIR --netns NS --tap TAP
                --host A.B.C.D --guest A.B.C.D --second A.B.C.D
                --broadcast A.B.C.D --port N --closed-port N --group G
                --seconds N

It captures the tap with tshark from the start, waits for the host's
"ready" line, then runs the checks in order and prints one line per check
("PASS name: ..." or "FAIL name: what was missing"). The host's own end
(its counters and "RavonetHost: done" within its time) is checked last.
Exit status 0 when every check passed, 1 otherwise.
"""

import argparse
import os
import random
import re
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from peerlib import Failure, run, udp_echo_exchange  # noqa: E402

GUEST_MAC = "52:54:00:12:34:56"
PING_SIZES = (56, 1472, 8000)
UDP_SIZES = (1, 1472, 1473, 8000, 65507)
# Frames on an Ethernet link of MTU 1500 carry at most this (header included).
MAX_FRAME = 1514
# Seconds the host may take after --seconds to stop, unload and say so.
STOP_TIME = 5


class Peer:
    def __init__(self, a):
        self.a = a
        self.results = []
        self.pcap = os.path.join(a.work, "tap.pcap")
        self.capture = None
        self.ready_at = None
        self.closed_sent_at = None

    # ---- plumbing -------------------------------------------------------------

    def in_ns(self, cmd, **kw):
        return run(["ip", "netns", "exec", self.a.netns] + cmd, check_rc=False, **kw)

    def result(self, name, ok, detail):
        self.results.append(ok)
        print("%s %s: %s" % ("PASS" if ok else "FAIL", name, detail), flush=True)

    def log(self):
        with open(self.a.log, errors="replace") as f:
            return f.read()

    def wait_log(self, pattern, limit):
        """The match of pattern in the serial log, waiting up to limit s."""
        end = time.time() + limit
        while time.time() < end:
            m = re.search(pattern, self.log(), re.M)
            if m:
                return m
            time.sleep(0.1)
        return None

    def start_capture(self):
        self.capture = subprocess.Popen(
            ["ip", "netns", "exec", self.a.netns, "tshark", "-q", "-n", "-i", self.a.tap, "-w", self.pcap],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        end = time.time() + 10
        while time.time() < end and not os.path.exists(self.pcap):
            if self.capture.poll() is not None:
                raise Failure("tshark did not start on %s: %s" % (self.a.tap, self.capture.stderr.read()))
            time.sleep(0.1)
        time.sleep(0.5)

    def stop_capture(self):
        if self.capture is not None and self.capture.poll() is None:
            self.capture.send_signal(signal.SIGINT)
            try:
                self.capture.wait(10)
            except subprocess.TimeoutExpired:
                self.capture.kill()
                self.capture.wait()

    def frames(self, display_filter, fields):
        """Rows of the capture that match display_filter (reassembly off)."""
        cmd = ["tshark", "-n", "-r", self.pcap, "-o", "ip.defragment:FALSE", "-Y", display_filter, "-T",
               "fields", "-E", "separator=|"]
        for f in fields:
            cmd += ["-e", f]
        # Its warnings (running as root) go to stderr, apart from the rows.
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if p.returncode != 0:
            raise Failure("tshark cannot read %s: %s" % (self.pcap, p.stderr.strip()))
        return [line.split("|") for line in p.stdout.splitlines() if line.strip()]

    # ---- checks while the host serves ----------------------------------------

    def check_arp_from_linux(self):
        self.in_ns(["ip", "neigh", "flush", "dev", self.a.tap])
        p = self.in_ns(["ping", "-c", "1", "-W", "3", self.a.guest])
        neigh = self.in_ns(["ip", "neigh", "show", self.a.guest, "dev", self.a.tap]).stdout
        if "lladdr " + GUEST_MAC not in neigh:
            self.result("arp linux->ravonet", False, "no ARP reply for %s (neighbour: %s; ping: %s)" %
                        (self.a.guest, neigh.strip() or "none", p.stdout.strip().splitlines()[-1:]))
            return
        self.result("arp linux->ravonet", True, "%s is at %s" % (self.a.guest, GUEST_MAC))

    def check_ping(self, size):
        p = self.in_ns(["ping", "-c", "3", "-i", "0.2", "-W", "3", "-s", str(size), self.a.guest])
        m = re.search(r"(\d+) packets transmitted, (\d+) received", p.stdout)
        sent, got = (int(m.group(1)), int(m.group(2))) if m else (3, 0)
        # iputils shows the ICMP size: the echo data and its 8-byte header.
        sized = ("%d bytes from %s" % (size + 8, self.a.guest)) in p.stdout
        if got == sent and sized:
            self.result("ping %d" % size, True, "%d of %d echo replies" % (got, sent))
        elif got == 0:
            self.result("ping %d" % size, False, "no echo reply (%d sent)" % sent)
        else:
            self.result("ping %d" % size, False, "%d of %d echo replies, %s" %
                        (got, sent, "sized right" if sized else "of the wrong size"))

    def udp_exchange(self, port, sizes, timeout, source):
        """Runs the UDP client inside the namespace; its report is one line
        per size: "ok SIZE", "none SIZE" or "wrong SIZE detail"."""
        p = self.in_ns([sys.executable, os.path.abspath(__file__), "udp-client", "--target", self.a.guest, "--port",
                        str(port), "--source", source, "--timeout", str(timeout), "--sizes",
                        ",".join(str(s) for s in sizes)], timeout=120)
        if p.returncode != 0:
            raise Failure("UDP client failed: " + p.stdout)
        return [line.split(" ", 2) for line in p.stdout.splitlines() if line.strip()]

    def check_udp_echo(self):
        # From a second address: the host has never heard of it, so its
        # answer needs an ARP request of its own.
        self.in_ns(["ip", "addr", "add", self.a.second + "/32", "dev", self.a.tap])
        for verdict, size, *detail in self.udp_exchange(self.a.port, UDP_SIZES, 3, self.a.second):
            if verdict == "ok":
                self.result("udp echo %s" % size, True, "the payload came back unchanged")
            elif verdict == "none":
                self.result("udp echo %s" % size, False, "no echo within 3 s")
            else:
                self.result("udp echo %s" % size, False, "wrong bytes: " + " ".join(detail))

    def check_broadcast_echo(self):
        # Sent to the subnet broadcast, answered from the station address
        # with a checksum for it: Linux drops the echo otherwise.
        p = self.in_ns([sys.executable, os.path.abspath(__file__), "broadcast-client", "--target", self.a.broadcast,
                        "--port", str(self.a.port), "--source", self.a.host, "--guest", self.a.guest], timeout=30)
        self.result("udp echo to broadcast", p.returncode == 0, p.stdout.strip())

    def check_closed_port(self):
        self.closed_sent_at = time.time()
        p = self.in_ns([sys.executable, os.path.abspath(__file__), "refused-client", "--target", self.a.guest,
                        "--port", str(self.a.closed_port), "--source", self.a.host], timeout=30)
        self.result("closed port", p.returncode == 0, p.stdout.strip())

    # ---- checks on the capture and the host's end ------------------------------

    def check_arp_from_ravonet(self):
        asked = self.frames("arp.opcode == 1 && eth.src == %s && arp.dst.proto_ipv4 == %s" %
                            (GUEST_MAC, self.a.second), ["frame.number"])
        answered = self.frames("arp.opcode == 2 && eth.dst == %s && arp.src.proto_ipv4 == %s" %
                               (GUEST_MAC, self.a.second), ["frame.number"])
        if not asked:
            self.result("arp ravonet->linux", False, "Ravonet sent no ARP request for %s" % self.a.second)
        elif not answered:
            self.result("arp ravonet->linux", False, "no ARP reply from Linux for %s" % self.a.second)
        else:
            self.result("arp ravonet->linux", True, "who-has %s answered" % self.a.second)

    def check_fragments(self):
        # ip.src, ip.dst, more-fragments flag, offset (in 8-byte units), frame length
        rows = self.frames("ip.flags.mf == 1 || ip.frag_offset > 0",
                           ["ip.src", "ip.dst", "ip.proto", "ip.flags.mf", "ip.frag_offset", "frame.len"])
        def count(src, proto):
            return sum(1 for r in rows if r[0] == src and r[2] == proto)
        ok = True
        parts = []
        for name, proto in (("icmp", "1"), ("udp", "17")):
            inbound, outbound = count(self.a.host, proto) + count(self.a.second, proto), count(self.a.guest, proto)
            parts.append("%s %d in, %d out" % (name, inbound, outbound))
            ok = ok and inbound > 0 and outbound > 0
        largest = max([int(r[0]) for r in self.frames("eth.src == %s" % GUEST_MAC, ["frame.len"])] or [0])
        if largest > MAX_FRAME:
            self.result("fragments", False, "Ravonet sent a frame of %d bytes, more than the link takes" % largest)
        elif not ok:
            self.result("fragments", False, "a large datagram was not fragmented both ways (%s)" % ", ".join(parts))
        else:
            self.result("fragments", True, "%s; largest frame from Ravonet %d bytes" % (", ".join(parts), largest))

    def check_igmp(self):
        rows = self.frames("igmp.type == 0x16 && ip.src == %s && igmp.maddr == %s" % (self.a.guest, self.a.group),
                           ["ip.dst", "ip.ttl", "ip.opt.type"])
        if not rows:
            self.result("igmp report", False, "no IGMPv2 report for %s from %s" % (self.a.group, self.a.guest))
            return
        dst, ttl, options = rows[0]
        alert = "148" in options.split(",")
        if dst != self.a.group or ttl != "1" or not alert:
            self.result("igmp report", False, "report to %s with TTL %s and %s router alert" %
                        (dst, ttl, "a" if alert else "no"))
        else:
            self.result("igmp report", True, "report for %s, TTL 1, router alert" % self.a.group)

    def check_port_unreachable_on_the_wire(self):
        if self.closed_sent_at is None:
            return
        # The answer quotes the datagram: its header and its UDP ports.
        rows = self.frames("eth.src == %s && icmp.type == 3 && icmp.code == 3" % GUEST_MAC,
                           ["frame.time_epoch", "ip.src", "ip.dst", "udp.srcport", "udp.dstport"])
        late = [r for r in rows if self.closed_sent_at <= float(r[0]) <= self.closed_sent_at + 2]
        # Outer and quoted headers come as one comma-separated field each.
        good = [r for r in late if r[1].split(",")[0] == self.a.guest and r[2].split(",")[0] == self.a.host and
                r[4].split(",")[-1] == str(self.a.closed_port)]
        self.result("closed port on the wire", len(late) == 1 and len(good) == 1,
                    "one port unreachable quoting port %d" % self.a.closed_port if len(good) == 1 else
                    "%d port unreachable message(s) after it: %s" % (len(late), late))

    def check_end(self):
        # The stop drains echoes for at most a second, then unloads.
        allowed = self.a.seconds + STOP_TIME
        done = self.wait_log(r"^RavonetHost: done", max(allowed - (time.time() - self.ready_at), 1))
        elapsed = time.time() - self.ready_at
        log = self.log()
        if done is None:
            stopped = re.search(r"^RavonetHost: stopped with (.*)$", log, re.M)
            self.result("clean exit", False, "the host did not end cleanly within %d s of ready%s" %
                        (allowed, ": " + stopped.group(1).strip() if stopped else ""))
            return
        counters = re.search(r"^RavonetHost: counters: (.*)$", log, re.M)
        clean = "no IPv4, UDP4, MNP or ARP child left" in log
        detail = "after %.1f s for --seconds %d; %s" % (elapsed, self.a.seconds,
                                                      counters.group(1).strip() if counters else "no counters")
        self.result("clean exit", clean and counters is not None, detail if clean else "children left: " + detail)
        if counters:
            c = counters.group(1)
            want = "echoed %d " % (len(UDP_SIZES) + 1)
            self.result("host counters", want in c and "not sent 0" in c,
                        "%s (want %sand not sent 0)" % (c.strip(), want))

    def check_uboot_after(self):
        # The boot script goes on after the host: U-Boot's own ping of Linux.
        alive = self.wait_log(r"host %s is alive" % re.escape(self.a.host), 30)
        self.result("u-boot after", alive is not None,
                    "back at U-Boot's command line, its own ping reached Linux" if alive else
                    "U-Boot's own ping of %s after the host did not succeed" % self.a.host)

    # ---- the run ------------------------------------------------------------------

    def run(self):
        self.start_capture()
        try:
            m = self.wait_log(r"^ready (\S+)", 120)
            if m is None:
                raise Failure("no 'ready' line from the host within 120 s")
            self.ready_at = time.time()
            self.result("ready", m.group(1).startswith(self.a.guest + "/"), "the host serves at " + m.group(1))
            self.check_arp_from_linux()
            for size in PING_SIZES:
                self.check_ping(size)
            self.check_udp_echo()
            self.check_broadcast_echo()
            self.check_closed_port()
            self.check_end()
            self.check_uboot_after()
        finally:
            time.sleep(0.5)
            self.stop_capture()
        self.check_arp_from_ravonet()
        self.check_fragments()
        self.check_igmp()
        self.check_port_unreachable_on_the_wire()
        return 0 if all(self.results) else 1


def udp_client(argv):
    """Inside the namespace: one line per size."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--target", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--timeout", type=float, required=True)
    ap.add_argument("--sizes", required=True)
    a = ap.parse_args(argv)
    sizes = [int(x) for x in a.sizes.split(",")]
    for size, verdict, detail in udp_echo_exchange(a.target, a.port, a.source, sizes, a.timeout):
        print(("%s %d %s" % (verdict, size, detail)).strip(), flush=True)
    return 0


def broadcast_client(argv):
    """Inside the namespace: one datagram to the broadcast address, its echo
    expected from the guest's own address."""
    ap = argparse.ArgumentParser()
    for name in ("target", "source", "guest"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--port", type=int, required=True)
    a = ap.parse_args(argv)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind((a.source, 0))
    s.settimeout(3)
    data = bytes(random.Random(5).getrandbits(8) for _ in range(300))
    s.sendto(data, (a.target, a.port))
    try:
        reply, sender = s.recvfrom(70000)
    except socket.timeout:
        print("no echo of the datagram to %s within 3 s (a wrong checksum is dropped by Linux)" % a.target)
        return 1
    if sender != (a.guest, a.port) or reply != data:
        print("echo from %s:%d with %d bytes" % (sender[0], sender[1], len(reply)))
        return 1
    print("the datagram to %s came back from %s:%d" % (a.target, a.guest, a.port))
    return 0


def refused_client(argv):
    """Inside the namespace: a datagram to a closed port on a connected
    socket, which reports the ICMP port unreachable as an error."""
    ap = argparse.ArgumentParser()
    for name in ("target", "source"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--port", type=int, required=True)
    a = ap.parse_args(argv)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((a.source, 0))
    s.settimeout(2)
    s.connect((a.target, a.port))
    s.send(b"x" * 100)
    try:
        s.recv(70000)
    except ConnectionRefusedError:
        print("a datagram to port %d was refused with port unreachable" % a.port)
        return 0
    except socket.timeout:
        print("a datagram to port %d got no port unreachable within 2 s" % a.port)
        return 1
    print("a datagram to port %d was answered" % a.port)
    return 1


def main():
    helpers = {"udp-client": udp_client, "broadcast-client": broadcast_client, "refused-client": refused_client}
    if len(sys.argv) > 1 and sys.argv[1] in helpers:
        return helpers[sys.argv[1]](sys.argv[2:])
    ap = argparse.ArgumentParser()
    for name in ("log", "work", "netns", "tap", "host", "guest", "second", "broadcast", "group"):
        ap.add_argument("--" + name, required=True)
    for name in ("port", "closed-port", "seconds"):
        ap.add_argument("--" + name, type=int, required=True)
    a = ap.parse_args()
    # Stopped from outside: the capture ends with it (finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        return Peer(a).run()
    except Failure as f:
        print("FAIL %s" % f, flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
