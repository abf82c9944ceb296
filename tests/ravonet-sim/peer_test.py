#!/usr/bin/env python3
"""Peer tests of ravonet-sim: the driver as a live host on a veth link.

Each case builds its own link: a "host" network namespace with the Linux
peer (10.213.0.1/24 on rsh0) and a "wire" namespace holding the other end
(rsw0, no address) where ravonet-sim attaches with --netns. Everything is
removed when the case ends, passed or not.

    peer_test.py --sim PATH CASE

Exit status 0 pass, 1 fail, 77 skip (a case that needs root, run without
it). The files of a case live in a directory of its own in the temporary
directory, removed when the case ends.

The helpers "udp-client" and "igmp-probe" run inside the host namespace.
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import peerlib  # noqa: E402
from peerlib import SKIP, Failure, NamespacePair, Skip, check, run  # noqa: E402

# The work directory of this run (made by main).
WORK = None
HOST_IP = "10.213.0.1"
SIM_IP = "10.213.0.2"
SIM_CIDR = SIM_IP + "/24"
SIM_MAC = "02:52:56:00:00:2a"
GROUPS = ["239.1.2.3", "239.4.5.6"]


class Link(NamespacePair):
    """The Linux host (HOST_IP on rsh0 in `host`) and the end ravonet-sim
    attaches to (rsw0 in `wire`)."""

    def __init__(self):
        super().__init__("rsim", "host", "rsh0", "rsw0", HOST_IP)
        self.host = self.peer

    def in_host(self, cmd, **kw):
        return subprocess.run(["ip", "netns", "exec", self.host] + cmd, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, **kw)


class Sim:
    """A running ravonet-sim; its output goes to files read as it grows."""

    def __init__(self, args, link, extra, addressing=("--address", SIM_CIDR)):
        self.dir = tempfile.mkdtemp(prefix="sim-", dir=WORK)
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")
        self.pcap = os.path.join(self.dir, "link.pcap")
        cmd = [args.sim, "--netns", link.wire, "--iface", "rsw0"] + list(addressing) + ["--mac", SIM_MAC,
               "--pcap", self.pcap] + extra
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(cmd, stdout=out, stderr=err)
        self.result = None

    def stdout(self):
        with open(self.out_path) as f:
            return f.read()

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def wait_ready(self, timeout=20, cidr=SIM_CIDR):
        """Returns the A.B.C.D/P of the ready line; cidr None takes any."""
        end = time.time() + timeout
        while time.time() < end:
            m = re.search(r"^ready (\S+) on rsw0$", self.stdout(), re.M)
            if m and cidr is not None and m.group(1) != cidr:
                raise Failure("ready at %s, expected %s:\n%s" % (m.group(1), cidr, self.stdout()))
            if m:
                return m.group(1)
            rc = self.proc.poll()
            if rc is not None:
                self.result = rc
                raise Failure("ravonet-sim exited with %d before it was ready:\n%s%s" %
                              (rc, self.stdout(), self.stderr()))
            time.sleep(0.05)
        raise Failure("ravonet-sim was not ready within %d s:\n%s%s" % (timeout, self.stdout(), self.stderr()))

    def stop(self, sig=signal.SIGINT, timeout=20):
        if self.result is None:
            if self.proc.poll() is None:
                self.proc.send_signal(sig)
            try:
                self.result = self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise Failure("ravonet-sim did not stop within %d s after %s" % (timeout, sig.name))
        return self.result

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def session(args, extra, body, sig=signal.SIGINT, addressing=("--address", SIM_CIDR), cidr=SIM_CIDR, link=None):
    """Runs body(link, sim) against a ready simulator (on a link of its own
    unless one is given), then stops it and checks the clean stop: exit 0,
    the driver unloaded, no leak. The address it was ready at is sim.ready."""
    if link is None:
        with Link() as link:
            return session(args, extra, body, sig, addressing, cidr, link)
    sim = Sim(args, link, extra, addressing)
    try:
        sim.ready = sim.wait_ready(cidr=cidr)
        body(link, sim)
        rc = sim.stop(sig)
        out = sim.stdout()
        check(rc == 0, "ravonet-sim ended with %d:\n%s%s" % (rc, out, sim.stderr()))
        check("driver: Ravonet stopped and unloaded" in out, "no orderly stop:\n" + out)
        check("\nleaks: none\n" in out, "leak report not empty:\n" + out)
        return sim
    finally:
        sim.kill()


# ---- Cases ---------------------------------------------------------------------

def case_arguments(args):
    bad = [
        ([], "--iface is required"),
        (["--iface", "rsw0"], "--address, --static, --dhcp or --variables is required"),
        (["--iface", "rsw0", "--static", "10.0.0.2"], "--static needs A.B.C.D/PREFIX"),
        (["--iface", "rsw0", "--static", "10.0.0.255/24"], "--static 10.0.0.255/24 is the network or broadcast"),
        (["--iface", "rsw0", "--address", "10.0.0.2/24", "--static", "10.0.0.3/24"],
         "--address and --static exclude each other"),
        (["--iface", "rsw0", "--dhcp", "--static", "10.0.0.3/24"], "--static and --dhcp exclude each other"),
        (["--iface", "rsw0", "--dhcp", "--address", "10.0.0.3/24"], "--address and --dhcp exclude each other"),
        (["--iface", "rsw0", "--dhcp", "--dhcp"], "--dhcp is given twice"),
        (["--iface", "rsw0", "--dhcp=yes"], "--dhcp takes no value"),
        (["--iface", "rsw0", "--dhcp", "--gateway", "10.0.0.1"], "--gateway goes with --address or --static"),
        (["--iface", "rsw0", "--dhcp", "--dns", "10.0.0.53"], "--dns goes with --static"),
        (["--iface", "rsw0", "--address", "10.0.0.2/24", "--dns", "10.0.0.53"], "--dns goes with --static"),
        (["--iface", "rsw0", "--address", "10.0.0.2/24", "--gateway", "10.0.0.1", "--gateway", "10.0.0.3"],
         "an --address child has one default route"),
        (["--iface", "rsw0", "--static", "10.0.0.2/24", "--gateway", "10.0.1.1"], "is not another host on"),
        (["--iface", "rsw0", "--static", "10.0.0.2/24", "--gateway", "10.0.0.2"], "is not another host on"),
        (["--iface", "rsw0", "--static", "10.0.0.2/24", "--gateway", "10.0.0.1", "--gateway", "10.0.0.1"],
         "--gateway 10.0.0.1 is given twice"),
        (["--iface", "rsw0", "--static", "10.0.0.2/24", "--dns", "224.0.0.1"], "--dns needs a unicast address"),
        (["--iface", "rsw0", "--static", "10.0.0.2/24", "--dhcp-timeout", "5"], "--dhcp-timeout goes with"),
        (["--iface", "rsw0", "--dhcp", "--dhcp-timeout", "0"], "--dhcp-timeout needs a positive number"),
        (["--iface", "rsw0", "--address", "10.0.0.2/24", "--variables", "/tmp/x"],
         "--variables keeps the driver's own configuration"),
        (["--iface", "rsw0", "--variables", "/nonexistent-dir/vars"], "no such file"),
        (["--iface", "rsw0", "--static", "10.0.0.2/24", "--variables", ""], "--variables needs a file name"),
        (["--iface", "rsw0", "--address", "10.0.0.2"], "A.B.C.D/PREFIX"),
        (["--iface", "rsw0", "--address", "10.0.0.256/24"], "A.B.C.D/PREFIX"),
        (["--iface", "rsw0", "--address", "10.0.0.2/31"], "prefix of 1 to 30"),
        (["--iface", "rsw0", "--address", "10.0.0.0/24"], "network or broadcast"),
        (["--iface", "rsw0", "--address", "10.0.0.255/24"], "network or broadcast"),
        (["--iface", "rsw0", "--address", "224.0.0.5/24"], "not a unicast host address"),
        (["--iface", "rsw0", "--address", "10.0.0.2/24", "--gateway", "10.0.1.1"], "is not another host on"),
        (["--iface", "rsw0", "--address", "10.0.0.2/24", "--mac", "01:00:00:00:00:01"], "not a unicast station"),
        (["--iface", "rsw0", "--address", "10.0.0.2/24", "--mac", "02:00:00:00:00"], "--mac needs"),
        (["--iface", "rsw0", "--address", "10.0.0.2/24", "--mtu", "67"], "--mtu needs"),
        (["--iface", "rsw0", "--address", "10.0.0.2/24", "--mtu", "9001"], "--mtu needs"),
        (["--iface", "rsw0", "--address", "10.0.0.2/24", "--udp-echo", "0"], "--udp-echo needs"),
        (["--iface", "rsw0", "--address", "10.0.0.2/24", "--udp-echo", "65536"], "--udp-echo needs"),
        (["--iface", "rsw0", "--address", "10.0.0.2/24", "--udp-echo", "7", "--udp-echo", "7"], "given twice"),
        (["--iface", "rsw0", "--address", "10.0.0.2/24", "--join", "10.1.2.3"], "--join needs"),
        (["--iface", "rsw0", "--address", "10.0.0.2/24", "--duration", "0"], "--duration needs"),
        (["--iface", "rsw0", "--address", "10.0.0.2/24", "--duration", "-1"], "--duration needs"),
        (["--iface", "rsw0", "--address", "10.0.0.2/24", "--duration", "nan"], "--duration needs"),
        (["--iface", "rsw0", "--address", "10.0.0.2/24", "--udp-echo"], "--udp-echo needs a value"),
        (["--iface", "rsw0", "--address", "10.0.0.2/24", "--quiet=1"], "takes no value"),
        (["--iface", "rsw0", "--address", "10.0.0.2/24", "--bogus"], "unknown option --bogus"),
        (["--iface", "rsw0", "--address", "10.0.0.2/24", "stray"], "unexpected argument 'stray'"),
        (["--iface", "a-name-longer-than-15", "--address", "10.0.0.2/24"], "--iface needs"),
    ]
    for argv, message in bad:
        p = run([args.sim] + argv, check_rc=False)
        check(p.returncode == 2, "%s: exit %d, expected 2: %s" % (argv, p.returncode, p.stdout))
        check(message in p.stdout, "%s: message %r not in %r" % (argv, message, p.stdout))
    # The help names every option, --setup too, and fits the width.
    for columns, width in ((None, 80), ("60", 60), ("200", 200)):
        env = dict(os.environ)
        env.pop("COLUMNS", None)
        if columns:
            env["COLUMNS"] = columns
        p = run([args.sim, "--help"], check_rc=False, env=env)
        check(p.returncode == 0 and "usage: ravonet-sim --iface IFNAME ADDRESSING" in p.stdout,
              "--help: " + p.stdout)
        for option in ("--dhcp", "--setup", "--variables", "--dns", "--quiet"):
            check(re.search(r"^  %s\b" % option, p.stdout, re.M), "--help does not explain %s:\n%s" % (option, p.stdout))
        long_lines = [l for l in p.stdout.splitlines() if len(l) > width]
        check(not long_lines, "--help wider than %d columns: %s" % (width, long_lines))
    # --setup takes the controller's options and needs a terminal.
    setup = [
        (["--setup", "--iface", "rsw0"], "shows the form in a terminal"),
        (["--setup", "--variables", "/tmp/x", "--mac", "02:00:00:00:00:05"], "shows the form in a terminal"),
        (["--setup", "--udp-echo", "7"], "--udp-echo does not go with --setup"),
        (["--setup", "--address", "10.0.0.2/24"], "--address does not go with --setup"),
        (["--setup", "--netns", "rsim-x"], "--netns goes with --iface"),
        (["--setup", "--setup"], "--setup is given twice"),
    ]
    for argv, message in setup:
        p = run([args.sim] + argv, check_rc=False, stdin=subprocess.DEVNULL)
        check(p.returncode == 2 and message in p.stdout, "%s: exit %d: %s" % (argv, p.returncode, p.stdout))
    # The inline form is the same option.
    p = run([args.sim, "--iface=rsw0", "--address=10.0.0.2/24", "--mtu=9001"], check_rc=False)
    check(p.returncode == 2 and "--mtu needs" in p.stdout, "--opt=value form: " + p.stdout)


def case_missing_interface(args):
    p = run([args.sim, "--iface", "rsim-none0", "--address", "10.0.0.2/24"], check_rc=False)
    check(p.returncode == 1 and "no interface rsim-none0" in p.stdout, "missing interface: %d %s" %
          (p.returncode, p.stdout))
    p = run([args.sim, "--netns", "rsim-no-such-ns", "--iface", "rsw0", "--address", "10.0.0.2/24"], check_rc=False)
    check(p.returncode == 1 and "no network namespace rsim-no-such-ns" in p.stdout, "missing namespace: %d %s" %
          (p.returncode, p.stdout))
    p = run([args.sim, "--iface", "lo", "--address", "10.0.0.2/24", "--pcap", "/nonexistent-dir/x.pcap"],
            check_rc=False)
    check(p.returncode == 1 and "cannot write the capture /nonexistent-dir/x.pcap: " in p.stdout and
          p.stdout.count("/nonexistent-dir/x.pcap") == 1, "unwritable capture: %d %s" % (p.returncode, p.stdout))
    if os.geteuid() == 0:
        with Link() as link:
            p = run([args.sim, "--netns", link.wire, "--iface", "rsh0", "--address", "10.0.0.2/24"], check_rc=False)
            check(p.returncode == 1 and "no interface rsh0 in network namespace" in p.stdout,
                  "interface missing in the namespace: %d %s" % (p.returncode, p.stdout))


def case_no_rights(args):
    if os.geteuid() != 0:
        p = run([args.sim, "--iface", "lo", "--address", "10.0.0.2/24"], check_rc=False)
    else:
        # The loopback interface exists everywhere; an unprivileged user may
        # not open a packet socket on it.
        p = run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
                 args.sim, "--iface", "lo", "--address", "10.0.0.2/24"], check_rc=False)
    check(p.returncode == 1, "exit %d, expected 1: %s" % (p.returncode, p.stdout))
    check("no rights to attach to lo" in p.stdout and "CAP_NET_RAW" in p.stdout, "message: " + p.stdout)


def case_binding(args):
    # The driver loads, binds to the bridged controller, and stops through
    # the driver model on SIGTERM.
    with Link() as link:
        sim = Sim(args, link, [])
        try:
            end = time.time() + 20
            while time.time() < end and sim.proc.poll() is None and "ready " not in sim.stdout():
                time.sleep(0.05)
            rc = sim.stop(signal.SIGTERM)
            out, err = sim.stdout(), sim.stderr()
            check("driver: Ravonet started and bound to the controller (IPv4 service binding, Config2)" in out,
                  "driver not bound:\n" + out + err)
            check("driver: Ravonet stopped and unloaded" in out, "no orderly stop:\n" + out + err)
            check("\nleaks: none\n" in out, "leak report not empty:\n" + out)
            check(rc == 0, "exit %d:\n%s%s" % (rc, out, err))
            check("stopping on SIGTERM" in out, "stop reason missing:\n" + out)
        finally:
            sim.kill()


def case_arp(args):
    def body(link, sim):
        p = link.in_host(["ping", "-c", "1", "-W", "3", SIM_IP])
        check(p.returncode == 0, "ping for ARP failed: " + p.stdout + p.stderr)
        p = link.in_host(["ip", "neigh", "show", SIM_IP, "dev", "rsh0"])
        check("lladdr " + SIM_MAC in p.stdout, "Linux did not learn the station's MAC: " + p.stdout)
        check("arp: answered %s: %s is at %s" % (HOST_IP, SIM_IP, SIM_MAC) in sim.stdout(),
              "ARP answer not logged:\n" + sim.stdout())

    # Ends by itself after the duration.
    with Link() as link:
        sim = Sim(args, link, ["--duration", "6"])
        try:
            sim.wait_ready()
            body(link, sim)
            rc = sim.proc.wait(20)
            out = sim.stdout()
            check(rc == 0 and "stopping: the duration has passed" in out, "duration stop: %d\n%s" % (rc, out))
            check("\nleaks: none\n" in out, "leak report not empty:\n" + out)
        finally:
            sim.kill()


def case_ping(args):
    def body(link, sim):
        for size in (1, 1472, 8000):
            p = link.in_host(["ping", "-c", "2", "-i", "0.2", "-W", "3", "-s", str(size), SIM_IP])
            check(p.returncode == 0 and " 0% packet loss" in p.stdout, "ping -s %d: %s%s" % (size, p.stdout, p.stderr))
            # iputils reports the ICMP size: the echo data plus its 8-byte header.
            check("%d bytes from %s" % (size + 8, SIM_IP) in p.stdout, "ping -s %d reply size: %s" % (size, p.stdout))

    session(args, [], body)


UDP_SIZES = [0, 1, 2, 7, 8, 9, 100, 1471, 1472, 1473, 1480, 1481, 2952, 2953, 4096, 8000, 9000, 16384, 32768,
             65000, 65506, 65507]


def case_udp_echo(args):
    sizes = UDP_SIZES + random.Random(7).sample(range(1, 65508), 10)

    def body(link, sim):
        p = link.in_host([sys.executable, __file__, "udp-client", "--port", "7", "--sizes", ",".join(map(str, sizes))],
                         timeout=120)
        check(p.returncode == 0, "udp client failed: " + p.stdout + p.stderr)
        results = json.loads(p.stdout)
        bad = [r for r in results if not r["ok"]]
        check(not bad and len(results) == len(sizes), "echo mismatches: %s" % bad[:5])
        # A second echo port answers too; a port without echo answers with
        # ICMP port unreachable, which Linux reports on the connected socket.
        p = link.in_host([sys.executable, __file__, "udp-client", "--port", "5001", "--sizes", "1000"], timeout=30)
        check(p.returncode == 0 and json.loads(p.stdout)[0]["ok"], "port 5001: " + p.stdout + p.stderr)
        p = link.in_host([sys.executable, __file__, "udp-client", "--port", "9", "--sizes", "10", "--expect-refused"],
                         timeout=30)
        check(p.returncode == 0, "port 9 not refused: " + p.stdout + p.stderr)
        # A datagram with a wrong checksum is dropped, not echoed.
        p = link.in_host([sys.executable, __file__, "udp-bad-checksum", "--port", "7"], timeout=60)
        check(p.returncode == 0, "bad checksum datagram: " + p.stdout + p.stderr)

    sim = session(args, ["--udp-echo", "7", "--udp-echo", "5001"], body)
    out = sim.stdout()
    # Delivered and echoed: every datagram but the one to the closed port
    # and the one with the wrong checksum, which the UDP4 driver kept.
    check("counters: datagrams delivered %d, udp echoes sent %d, icmp port unreachable sent 1\n"
          % (len(sizes) + 2, len(sizes) + 2) in out, "counters:\n" + out)
    check("drops: 1 udp to a port without echo\n" in out, "closed-port drop not counted:\n" + out)
    check("drops: 1 udp checksum mismatch\n" in out, "checksum drop not counted:\n" + out)


def case_gateway(args):
    # A peer off the station's subnet is reached through the default route
    # that --gateway adds: the echo goes to the gateway's MAC.
    remote = "10.99.0.1"

    def body(link, sim):
        r = link.in_host(["ip", "addr", "add", remote + "/32", "dev", "lo"])
        check(r.returncode == 0, "cannot add the remote address: " + r.stderr)
        p = link.in_host([sys.executable, __file__, "udp-client", "--port", "7", "--source", remote, "--sizes",
                          "64,3000"], timeout=30)
        check(p.returncode == 0, "udp client failed: " + p.stdout + p.stderr)
        results = json.loads(p.stdout)
        check(all(r["ok"] for r in results), "echo through the gateway: %s" % results)

    sim = session(args, ["--udp-echo", "7", "--gateway", HOST_IP], body)
    check("ipv4: default route through %s" % HOST_IP in sim.stdout(), "route not logged:\n" + sim.stdout())


def case_igmp(args):
    with Link() as link:
        probe = subprocess.Popen(["ip", "netns", "exec", link.host, sys.executable, __file__, "igmp-probe",
                                  "--specific", GROUPS[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        sim = None
        try:
            if probe.stdout.readline().strip() != "armed":
                probe.kill()
                raise Failure("IGMP probe did not start: " + probe.communicate()[1])
            extra = []
            for g in GROUPS:
                extra += ["--join", g]
            sim = Sim(args, link, extra)
            sim.wait_ready()
            out, err = probe.communicate("go\n", timeout=60)
            check(probe.returncode == 0, "IGMP probe failed: " + err)
            seen = json.loads(out)
            rc = sim.stop()
            check(rc == 0 and "\nleaks: none\n" in sim.stdout(), "stop: %d\n%s" % (rc, sim.stdout()))
        finally:
            if probe.poll() is None:
                probe.kill()
            if sim is not None:
                sim.kill()

    reports = [e for e in seen if e["type"] == 0x16]
    for e in reports:
        check(e["dst"] == e["group"] and e["ttl"] == 1 and e["checksum_ok"] and e["router_alert"],
              "malformed IGMPv2 report: %s" % e)

    def groups_in(phase):
        return sorted({e["group"] for e in reports if e["phase"] == phase})

    check(groups_in("joined") == sorted(GROUPS), "unsolicited reports on joining: %s" % groups_in("joined"))
    check(groups_in("specific") == [GROUPS[1]], "group-specific query answered for %s" % groups_in("specific"))
    # A general query is answered for every joined group, never for the
    # all-systems group 224.0.0.1 (RFC 2236, section 6).
    check(groups_in("general") == sorted(GROUPS), "general query answered for %s" % groups_in("general"))


def case_pcap_shutdown(args):
    def body(link, sim):
        p = link.in_host(["ping", "-c", "2", "-i", "0.2", "-W", "3", "-s", "3000", SIM_IP])
        check(p.returncode == 0, "ping: " + p.stdout + p.stderr)
        p = link.in_host([sys.executable, __file__, "udp-client", "--port", "7", "--sizes", "1,20000"], timeout=30)
        check(p.returncode == 0 and all(r["ok"] for r in json.loads(p.stdout)), "udp: " + p.stdout + p.stderr)

    sim = session(args, ["--udp-echo", "7", "--join", GROUPS[0]], body, signal.SIGINT)
    out = sim.stdout()
    check("stopping on SIGINT" in out, "stop reason missing:\n" + out)
    check(os.path.getsize(sim.pcap) > 24, "empty capture")
    p = run(["tshark", "-n", "-r", sim.pcap, "-T", "fields", "-e", "frame.protocols"], check_rc=False)
    check(p.returncode == 0, "tshark cannot read the capture: " + p.stdout)
    protocols = p.stdout
    for proto in ("arp", "icmp", "udp", "igmp"):
        check(":" + proto in protocols, "no %s in the capture:\n%s" % (proto, protocols))
    p = run(["tshark", "-n", "-r", sim.pcap, "-Y", "_ws.malformed || _ws.expert.severity >= error", "-T", "fields",
             "-e", "frame.number"], check_rc=False)
    check(p.returncode == 0, "tshark filter failed: " + p.stdout)
    check([l for l in p.stdout.splitlines() if l.strip().isdigit()] == [], "malformed frames: " + p.stdout)


def ping_ok(link, address):
    p = link.in_host(["ping", "-c", "2", "-i", "0.2", "-W", "3", "-s", "2000", address])
    check(p.returncode == 0 and " 0% packet loss" in p.stdout, "ping %s: %s%s" % (address, p.stdout, p.stderr))


def udp_ok(link, address, source=HOST_IP):
    p = link.in_host([sys.executable, __file__, "udp-client", "--port", "7", "--target", address, "--source", source,
                      "--sizes", "64,3000"], timeout=30)
    check(p.returncode == 0 and all(r["ok"] for r in json.loads(p.stdout)),
          "udp echo at %s from %s: %s%s" % (address, source, p.stdout, p.stderr))


DHCP_RANGE = ("10.213.0.50", "10.213.0.60")
DNS_SERVERS = "10.213.0.1 10.213.0.53"


def case_dhcp(args):
    with Link() as link:
        # No server: a bounded wait, a clear message, and the orderly stop.
        sim = Sim(args, link, [], ["--dhcp", "--dhcp-timeout", "1.5"])
        try:
            rc = sim.proc.wait(20)
        finally:
            sim.kill()
        out, err = sim.stdout(), sim.stderr()
        check(rc == 1 and "dhcp: no address within 1.5 s" in err and "ready " not in out,
              "DHCP without a server: %d\n%s%s" % (rc, out, err))
        check("driver: Ravonet stopped and unloaded" in out and "\nleaks: none\n" in out,
              "no clean stop after the DHCP time-out:\n" + out)

        leases = os.path.join(sim.dir, "leases")
        server = subprocess.Popen(
            ["ip", "netns", "exec", link.host, "dnsmasq", "--no-daemon", "--port=0", "--conf-file=/dev/null",
             "--interface=rsh0", "--bind-interfaces", "--no-ping", "--pid-file=", "--dhcp-leasefile=" + leases,
             "--dhcp-range=%s,%s,255.255.255.0,1h" % DHCP_RANGE,
             "--dhcp-option=option:dns-server," + DNS_SERVERS.replace(" ", ",")],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
        try:
            def body(link, sim):
                address = sim.ready.split("/")[0]
                low, high = (int(a.split(".")[3]) for a in DHCP_RANGE)
                check(sim.ready.endswith("/24") and address.startswith("10.213.0.") and
                      low <= int(address.split(".")[3]) <= high, "address outside the pool: " + sim.ready)
                check("dhcp: got %s (router %s, dns %s)" % (sim.ready, HOST_IP, DNS_SERVERS) in sim.stdout(),
                      "lease not reported:\n" + sim.stdout())
                with open(leases) as f:
                    check("%s %s " % (SIM_MAC, address) in f.read(), "dnsmasq has no lease for " + address)
                ping_ok(link, address)
                udp_ok(link, address)

            session(args, ["--udp-echo", "7"], body, addressing=["--dhcp"], cidr=None, link=link)
        finally:
            if server.poll() is None:
                os.killpg(server.pid, signal.SIGTERM)
            try:
                server.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(server.pid, signal.SIGKILL)
                server.wait()


def case_stored(args):
    # --static stored with --variables; a second run with the file alone
    # comes back with the address, and its gateway routes the echo.
    static, remote = "10.213.0.7", "10.99.0.1"
    store = os.path.join(WORK, "vars")
    summary = "%s/24, gateway %s, dns 10.213.0.53" % (static, HOST_IP)
    with Link() as link:
        sim = session(args, ["--udp-echo", "7"], lambda link, sim: ping_ok(link, static),
                      addressing=["--static", static + "/24", "--gateway", HOST_IP, "--dns", "10.213.0.53",
                                  "--variables", store], cidr=static + "/24", link=link)
        check("config2: policy static (set), " + summary in sim.stdout(), "static set:\n" + sim.stdout())
        check("variables: saved to " + store in sim.stdout() and os.path.getsize(store) > 0, "store not saved")

        def again(link, sim):
            ping_ok(link, static)
            r = link.in_host(["ip", "addr", "add", remote + "/32", "dev", "lo"])
            check(r.returncode == 0, "cannot add the remote address: " + r.stderr)
            udp_ok(link, static, source=remote)

        sim = session(args, ["--udp-echo", "7"], again, addressing=["--variables", store], cidr=static + "/24",
                      link=link)
        check("config2: policy static (stored in %s), %s" % (store, summary) in sim.stdout(),
              "stored configuration:\n" + sim.stdout())

    # Another controller has nothing stored; a file that is no store is refused.
    p = run([args.sim, "--iface", "rsw0", "--variables", store, "--mac", "02:52:56:00:00:2b"], check_rc=False)
    check(p.returncode == 1 and "holds no IPv4 configuration of the controller 02:52:56:00:00:2b" in p.stdout,
          "other MAC: %d %s" % (p.returncode, p.stdout))
    with open(store, "wb") as f:
        f.write(b"not a store")
    p = run([args.sim, "--iface", "rsw0", "--variables", store], check_rc=False)
    check(p.returncode == 1 and "is not a variable store" in p.stdout, "bad store: %d %s" % (p.returncode, p.stdout))


def case_link_warnings(args):
    # What about the interface keeps a run from working as expected is said
    # at start, and the run goes on.
    with Link() as link:
        wire = ["ip", "-n", link.wire]
        cases = [
            ("clean", [], ["--iface", "rsw0"], None),
            ("loopback", [], ["--iface", "lo"], "lo is the loopback interface"),
            ("down", [["link", "set", "rsw0", "down"]], ["--iface", "rsw0"], "rsw0 is down"),
            ("own address", [["addr", "add", "10.213.0.9/24", "dev", "rsw0"]], ["--iface", "rsw0"],
             "rsw0 has the address 10.213.0.9 of its own"),
            ("smaller MTU", [["link", "set", "rsw0", "mtu", "1400"]], ["--iface", "rsw0"],
             "rsw0 has the MTU 1400, below --mtu 1500"),
            ("MTU given", [["link", "set", "rsw0", "mtu", "1400"]], ["--iface", "rsw0", "--mtu", "1400"], None),
        ]
        for name, steps, extra, warning in cases:
            for step in steps:
                run(wire + step)
            p = run([args.sim, "--netns", link.wire, "--address", SIM_CIDR, "--duration", "0.3"] + extra,
                    check_rc=False)
            check(p.returncode == 0 and "\nleaks: none\n" in p.stdout, "%s: exit %d\n%s" % (name, p.returncode, p.stdout))
            warnings = [l for l in p.stdout.splitlines() if l.startswith("ravonet-sim: warning: ")]
            if warning is None:
                check(warnings == [], "%s: unexpected warnings %s" % (name, warnings))
            else:
                check(len(warnings) == 1 and warning in warnings[0], "%s: warnings %s" % (name, warnings))
            # Back as the link was.
            run(wire + ["addr", "flush", "dev", "rsw0"])
            run(wire + ["link", "set", "rsw0", "mtu", "1500", "up"])


def case_interface_removed(args):
    # The interface goes while the tool runs: a clear message, the orderly
    # stop, and exit 1.
    with Link() as link:
        sim = Sim(args, link, [])
        try:
            sim.wait_ready()
            run(["ip", "-n", link.wire, "link", "del", "rsw0"])
            try:
                rc = sim.proc.wait(10)
            except subprocess.TimeoutExpired:
                raise Failure("ravonet-sim still runs after its interface was removed:\n" + sim.stdout())
            out, err = sim.stdout(), sim.stderr()
            check(rc == 1 and "the interface rsw0 in network namespace %s is gone" % link.wire in err,
                  "exit %d:\n%s%s" % (rc, out, err))
            check("driver: Ravonet stopped and unloaded" in out and "\nleaks: none\n" in out,
                  "no orderly stop:\n" + out)
        finally:
            sim.kill()


FLOOD_DATAGRAMS = 10000


def case_fragment_flood(args):
    """10,000 datagrams of which only the first fragment ever comes: the
    driver holds no more than its reassembly bounds, its pool stays within
    them, and it answers ping at once afterwards."""
    def body(link, sim):
        ping_ok(link, SIM_IP)
        p = link.in_host([sys.executable, __file__, "fragment-flood", "--count", str(FLOOD_DATAGRAMS)], timeout=120)
        check(p.returncode == 0, "flood failed: " + p.stdout + p.stderr)
        p = link.in_host(["ping", "-c", "3", "-i", "0.2", "-W", "1", SIM_IP])
        check(p.returncode == 0 and " 0% packet loss" in p.stdout, "ping after the flood: " + p.stdout + p.stderr)
        rtts = [float(m) for m in re.findall(r"time=([0-9.]+) ms", p.stdout)]
        check(rtts and max(rtts) < 250, "ping after the flood is slow: " + p.stdout)

    sim = session(args, ["--quiet"], body)
    out = sim.stdout()
    held = re.search(r"reassembly: at most (\d+) datagrams and (\d+) bytes held \(bounds (\d+) and (\d+)\), "
                     r"(\d+) dropped to make room", out)
    check(held, "no reassembly counters:\n" + out)
    datagrams, held_bytes, max_datagrams, max_bytes, dropped = map(int, held.groups())
    check(datagrams <= max_datagrams and held_bytes <= max_bytes, "beyond the bounds:\n" + held.group(0))
    # A few frames of a paced flood may still be lost in the link's socket
    # on a loaded machine; nearly all must reach the driver, and all but
    # the bound's worth of those must have been dropped.
    frames = int(re.search(r"counters: frames in (\d+)", out).group(1))
    check(frames >= FLOOD_DATAGRAMS * 9 // 10 and dropped >= frames - max_datagrams - 50,
          "the flood did not reach the driver (%d frames in, %d dropped)" % (frames, dropped))
    pool = re.search(r"memory: pool (\d+) bytes when ready, (\d+) at the peak", out)
    check(pool, "no memory counters:\n" + out)
    ready, peak = map(int, pool.groups())
    # The bytes the table may hold, its entry records, and room for the pings.
    check(peak - ready <= max_bytes + 64 * 1024, "pool grew by %d bytes during the flood" % (peak - ready))
    print("%s\n%s\nframes in %d" % (held.group(0), pool.group(0), frames))


def case_socket_drops(args):
    """Frames the kernel drops on the packet socket while the simulator is
    stopped are counted in its drops line, and so are the datagrams the
    child's receive queue had no room for when the rest came in at once:
    with those the tool saw, every datagram sent is accounted for."""
    sent = 600

    def body(link, sim):
        ping_ok(link, SIM_IP)  # Linux knows the station's MAC from here on
        os.kill(sim.proc.pid, signal.SIGSTOP)
        try:
            p = link.in_host([sys.executable, "-c",
                              "import socket; s = socket.socket(2, 2)\n"
                              "for i in range(%d): s.sendto(bytes(1400), ('%s', 9))" % (sent, SIM_IP)], timeout=30)
            check(p.returncode == 0, "sending failed: " + p.stdout + p.stderr)
        finally:
            os.kill(sim.proc.pid, signal.SIGCONT)
        time.sleep(1.5)  # the tool reads what the socket kept and counts the rest

    sim = session(args, ["--quiet"], body)
    out = sim.stdout()
    kernel = re.search(r"^drops: (\d+) frames the kernel dropped on the packet socket", out, re.M)
    check(kernel and int(kernel.group(1)) > 0, "no socket drops counted:\n" + out)
    closed = re.search(r"^drops: (\d+) udp to a port without echo", out, re.M)
    queue = re.search(r"^drops: (\d+) datagrams the IPv4 child's receive queue had no room for", out, re.M)
    seen = int(closed.group(1)) if closed else 0
    queued_out = int(queue.group(1)) if queue else 0
    check(seen + queued_out + int(kernel.group(1)) >= sent, "%d seen, %d refused by the queue and %s dropped of %d "
          "sent:\n%s" % (seen, queued_out, kernel.group(1), sent, out))


CASES = {
    "arguments": case_arguments,
    "missing_interface": case_missing_interface,
    "no_rights": case_no_rights,
    "binding": case_binding,
    "arp": case_arp,
    "ping": case_ping,
    "udp_echo": case_udp_echo,
    "gateway": case_gateway,
    "igmp": case_igmp,
    "pcap_shutdown": case_pcap_shutdown,
    "dhcp": case_dhcp,
    "stored": case_stored,
    "link_warnings": case_link_warnings,
    "interface_removed": case_interface_removed,
    "fragment_flood": case_fragment_flood,
    "socket_drops": case_socket_drops,
}


# ---- Helpers run inside the host namespace ----------------------------------------

def udp_client(argv):
    import socket
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--sizes", required=True)
    ap.add_argument("--expect-refused", action="store_true")
    ap.add_argument("--source", default=HOST_IP)
    ap.add_argument("--target", default=SIM_IP)
    a = ap.parse_args(argv)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((a.source, 0))
    s.settimeout(3)
    if a.expect_refused:
        # A connected socket gets the port unreachable as an error.
        s.connect((a.target, a.port))
        s.send(b"anyone there?")
        try:
            s.recv(70000)
        except ConnectionRefusedError:
            return 0
        except socket.timeout:
            print("no port unreachable came back")
            return 1
        print("the closed port answered")
        return 1
    results = []
    for n, size in enumerate(int(x) for x in a.sizes.split(",")):
        if sum(1 for r in results if r["why"] == "no reply") >= 3:
            break  # the echo is broken; say so without waiting out every size
        rnd = random.Random(size * 31 + n)
        data = bytes(rnd.getrandbits(8) for _ in range(size))
        s.sendto(data, (a.target, a.port))
        try:
            reply, source = s.recvfrom(70000)
        except socket.timeout:
            results.append({"size": size, "ok": False, "why": "no reply"})
            continue
        ok = reply == data and source == (a.target, a.port)
        results.append({"size": size, "ok": ok, "why": "" if ok else "got %d bytes from %s" % (len(reply), source)})
    print(json.dumps(results))
    return 0


def udp_bad_checksum(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    a = ap.parse_args(argv)
    import logging
    logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
    from scapy.all import IP, UDP, Raw, sr1, conf
    conf.verb = 0
    good = IP(src=HOST_IP, dst=SIM_IP) / UDP(sport=40000, dport=a.port) / Raw(b"checksum")
    wire = IP(bytes(good))
    bad = wire.copy()
    bad[UDP].chksum = wire[UDP].chksum ^ 0x5A5A
    # The reply to the good copy proves the path; the bad one stays unanswered.
    if sr1(bad, timeout=1.5) is not None:
        print("the datagram with a wrong checksum was answered")
        return 1
    if sr1(wire, timeout=3) is None:
        print("the well-formed datagram was not answered")
        return 1
    return 0


def igmp_probe(argv):
    """Records IGMP from the simulator: reports on joining, then the answers
    to a group-specific query and to a general query (1 s response time)."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--specific", required=True)
    a = ap.parse_args(argv)
    import logging
    logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
    from scapy.all import AsyncSniffer, Ether, IP, IPOption_Router_Alert, sendp, conf
    from scapy.contrib.igmp import IGMP
    conf.verb = 0
    iface = "rsh0"
    phase = ["joined"]
    seen = []

    def record(pkt):
        if IP not in pkt or pkt[IP].proto != 2 or pkt[Ether].src.lower() != SIM_MAC:
            return
        raw = bytes(pkt[IP])
        ihl = (raw[0] & 0xF) * 4
        body = raw[ihl:pkt[IP].len]
        total = 0
        for i in range(0, len(body) - 1, 2):
            total += (body[i] << 8) | body[i + 1]
        if len(body) % 2:
            total += body[-1] << 8
        while total >> 16:
            total = (total & 0xFFFF) + (total >> 16)
        options = raw[20:ihl]
        seen.append({"phase": phase[0], "type": body[0] if body else -1,
                     "group": ".".join(str(b) for b in body[4:8]), "dst": pkt[IP].dst, "ttl": pkt[IP].ttl,
                     "checksum_ok": len(body) >= 8 and total == 0xFFFF,
                     "router_alert": options[:4] == b"\x94\x04\x00\x00"})

    sniffer = AsyncSniffer(iface=iface, prn=record, store=False)
    sniffer.start()
    time.sleep(0.5)
    print("armed", flush=True)
    sys.stdin.readline()
    time.sleep(1.0)
    mac = Ether().src

    def send_query(group, dst):
        octets = [int(x) for x in dst.split(".")]
        dmac = "01:00:5e:%02x:%02x:%02x" % (octets[1] & 0x7F, octets[2], octets[3])
        pkt = Ether(dst=dmac) / IP(src=HOST_IP, dst=dst, ttl=1, options=[IPOption_Router_Alert()]) / IGMP(
            type=0x11, mrcode=10, gaddr=group)
        sendp(pkt, iface=iface)

    phase[0] = "specific"
    send_query(a.specific, a.specific)
    time.sleep(2.5)
    phase[0] = "general"
    send_query("0.0.0.0", "224.0.0.1")
    time.sleep(2.5)
    sniffer.stop()
    print(json.dumps(seen))
    return 0


def fragment_flood(argv):
    """Sends first fragments (8 bytes of UDP, more to come) of --count
    datagrams, each its own identification, through a raw socket."""
    import socket  # noqa: PLC0415
    import struct  # noqa: PLC0415
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, required=True)
    a = ap.parse_args(argv)
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    source, destination = socket.inet_aton(HOST_IP), socket.inet_aton(SIM_IP)
    for index in range(a.count):
        # Checksum 0: the kernel fills it in for a raw header.
        header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28, index & 0xFFFF, 0x2000, 64, 17, 0, source, destination)
        raw.sendto(header + struct.pack("!HHHH", 40000, 9, 16, 0), (SIM_IP, 0))
        if index % 100 == 99:
            time.sleep(0.05)  # 2000 a second: the simulator takes them in even on a loaded machine
    return 0


HELPERS = {"udp-client": udp_client, "udp-bad-checksum": udp_bad_checksum, "igmp-probe": igmp_probe,
           "fragment-flood": fragment_flood}


def main():
    if len(sys.argv) > 1 and sys.argv[1] in HELPERS:
        return HELPERS[sys.argv[1]](sys.argv[2:])
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("case", choices=sorted(CASES))
    args = ap.parse_args()
    global WORK
    peerlib.stop_on_sigterm()
    WORK = peerlib.work_dir("ravonet-sim")
    try:
        CASES[args.case](args)
    except Skip as s:
        print("SKIP: %s" % s)
        return SKIP
    except Failure as f:
        print("FAIL: %s" % f)
        return 1
    except subprocess.TimeoutExpired as t:
        print("FAIL: timed out: %s" % t)
        return 1
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
