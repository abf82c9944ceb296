#!/usr/bin/env python3
"""The Linux side of the emulator's DHCP tests: dnsmasq on the tap of the
run's network namespace gives RavonetHost.efi (Ravonet's DHCP policy on
NetworkStack's DHCP4 and UDP4, under U-Boot) its address, then Linux pings
it and exchanges UDP datagrams with its UDP4 echo children.

    dhcp_peer.py --log SERIAL_LOG --work DIR --netns NS --tap TAP
                 --host A.B.C.D --range FIRST,LAST --port N
                 --runs N --silent

dnsmasq serves FIRST..LAST on the tap's subnet (router and DNS servers
Linux's own address), from the start. For each of the --runs host runs
the peer waits for its "ready" line, checks the address against the
range and the report of the lease, pings it and runs the UDP echo of
every size; a later run must come up with the policy its predecessor
stored and the same address. With --silent dnsmasq serves another subnet
only, so it answers nothing: the host must give up with its message
within its wait, after asking again. One line per check ("PASS name: ..."
or "FAIL name: ..."); exit status 0 when every check passed.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from net_peer import GUEST_MAC, PING_SIZES, UDP_SIZES, Peer  # noqa: E402
from peerlib import Failure  # noqa: E402

# Seconds from the board's start to the first run's address (U-Boot, the
# platform images and the first DHCP exchange).
FIRST_READY = 120
# The host's --dhcp-timeout in the silent case, and what its stop may add.
SILENT_WAIT = 10
STOP_TIME = 5


class DhcpPeer(Peer):
    def __init__(self, a):
        # What net_peer's checks read; the guest's address comes from DHCP.
        a.guest = None
        a.closed_port = 0
        a.seconds = 0
        super().__init__(a)
        self.dnsmasq = None
        self.leases = os.path.join(a.work, "dnsmasq.leases")
        self.dnsmasq_log = os.path.join(a.work, "dnsmasq.log")

    def start_dnsmasq(self):
        first, last = self.a.range.split(",")
        if self.a.silent:
            # A range of another subnet: dnsmasq hears the client and has
            # nothing for it.
            first, last = "10.250.0.50", "10.250.0.59"
        cmd = ["ip", "netns", "exec", self.a.netns, "dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0",
               "--no-ping", "--dhcp-authoritative", "--interface=" + self.a.tap, "--bind-interfaces",
               "--except-interface=lo", "--dhcp-range=%s,%s,255.255.255.0,1h" % (first, last),
               "--dhcp-option=3," + self.a.host, "--dhcp-option=6," + self.a.host,
               "--dhcp-leasefile=" + self.leases, "--log-facility=" + self.dnsmasq_log, "--log-dhcp",
               "--user=root", "--group=root"]
        self.dnsmasq = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        end = time.time() + 10
        while time.time() < end and not os.path.exists(self.dnsmasq_log):
            if self.dnsmasq.poll() is not None:
                raise Failure("dnsmasq did not start: " + self.dnsmasq.stderr.read())
            time.sleep(0.1)

    def stop_dnsmasq(self):
        if self.dnsmasq is not None and self.dnsmasq.poll() is None:
            self.dnsmasq.send_signal(signal.SIGTERM)
            try:
                self.dnsmasq.wait(5)
            except subprocess.TimeoutExpired:
                self.dnsmasq.kill()
                self.dnsmasq.wait()

    def served(self):
        with open(self.dnsmasq_log, errors="replace") as f:
            return f.read()

    def in_range(self, address):
        first, last = (tuple(int(x) for x in a.split(".")) for a in self.a.range.split(","))
        return first <= tuple(int(x) for x in address.split(".")) <= last

    # ---- one host run with an address ---------------------------------------------

    def check_run(self, index, ready):
        address, prefix = ready.group(1).split("/")
        self.result("lease %d" % index, self.in_range(address) and prefix == "24",
                    "%s/%s from dnsmasq's range %s" % (address, prefix, self.a.range))
        if index > 1 and self.a.guest is not None:
            self.result("same address %d" % index, address == self.a.guest,
                        "%s, as the run before (dnsmasq keeps the lease of the MAC)" % address)
        self.a.guest = address
        log = self.log()
        report = re.findall(r"^RavonetHost: address (\S+) \(mask (\S+)\), gateway (\S+), dns (.*), after (\d+) ms",
                            log, re.M)
        if len(report) < index:
            self.result("lease report %d" % index, False, "no 'address ... after N ms' line")
        else:
            got, mask, gateway, dns, ms = report[index - 1]
            ok = got == ready.group(1) and mask == "255.255.255.0" and gateway == self.a.host and \
                dns.strip() == self.a.host
            self.result("lease report %d" % index, ok,
                        "%s mask %s gateway %s dns %s after %s ms" % (got, mask, gateway, dns.strip(), ms))
        policy = re.findall(r"^RavonetHost: config2: policy (\S+) \((.*)\)", log, re.M)
        if index > 1:
            ok = len(policy) >= index and policy[index - 1][0] == "dhcp"
            self.result("stored policy %d" % index, ok, "the run found policy %s (%s)" %
                        policy[index - 1] if len(policy) >= index else "no policy line")
        self.check_arp_from_linux()
        for size in PING_SIZES:
            self.check_ping(size)
        self.check_udp_echo_from(self.a.host)
        acks = len(re.findall(r"DHCPACK\(%s\) %s %s" % (re.escape(self.a.tap), re.escape(address), GUEST_MAC),
                              self.served()))
        self.result("dnsmasq %d" % index, acks >= index, "%d acknowledgement(s) of %s to %s" %
                    (acks, address, GUEST_MAC))

    def check_udp_echo_from(self, source):
        for verdict, size, *detail in self.udp_exchange(self.a.port, UDP_SIZES, 3, source):
            self.result("udp echo %s" % size, verdict == "ok",
                        "the payload came back unchanged" if verdict == "ok" else
                        "no echo within 3 s" if verdict == "none" else "wrong bytes: " + " ".join(detail))

    def check_discovers(self):
        rows = self.frames("eth.src == %s && udp.dstport == 67 && dhcp.option.dhcp == 1" % GUEST_MAC,
                           ["frame.time_epoch", "ip.src", "ip.dst", "dhcp.flags.bc"])
        good = [r for r in rows if r[1] == "0.0.0.0" and r[2] == "255.255.255.255"]
        self.result("discovers", len(good) >= 2 and len(good) == len(rows),
                    "%d DISCOVER(s) from 0.0.0.0 to the broadcast address, broadcast flag %s" %
                    (len(good), ",".join(sorted({r[3] for r in rows})) or "-"))

    # ---- the runs ------------------------------------------------------------------

    def run(self):
        self.start_dnsmasq()
        self.start_capture()
        try:
            if self.a.silent:
                self.run_silent()
            else:
                for index in range(1, self.a.runs + 1):
                    pattern = r"^ready (\S+)"
                    end = time.time() + (FIRST_READY if index == 1 else 60)
                    ready = None
                    while time.time() < end and ready is None:
                        found = re.findall(pattern, self.log(), re.M)
                        if len(found) >= index:
                            ready = re.match(r"(\S+)", found[index - 1])
                        else:
                            time.sleep(0.2)
                    if ready is None:
                        raise Failure("no 'ready' line from host run %d" % index)
                    self.check_run(index, ready)
                done = self.wait_log(r"(?s)(RavonetHost: done.*){%d}" % self.a.runs, 60)
                self.result("clean exits", done is not None, "%d run(s) ended with 'RavonetHost: done'" %
                            self.log().count("RavonetHost: done"))
        finally:
            time.sleep(0.5)
            self.stop_capture()
            self.stop_dnsmasq()
        self.check_discovers()
        return 0 if all(self.results) else 1

    def run_silent(self):
        started = self.wait_log(r"^RavonetHost: DHCP4 bound to the controller", FIRST_READY)
        if started is None:
            raise Failure("the host did not reach its DHCP4 service")
        at = time.time()
        gave_up = self.wait_log(r"^RavonetHost: no address within %d s \(no DHCP server gave a lease" % SILENT_WAIT,
                                SILENT_WAIT + STOP_TIME + 5)
        waited = time.time() - at
        self.result("gives up", gave_up is not None and waited <= SILENT_WAIT + STOP_TIME,
                    "said so %.1f s after it began asking" % waited if gave_up else "no message within %d s" %
                    (SILENT_WAIT + STOP_TIME + 5))
        stopped = self.wait_log(r"^RavonetHost: stopped with Time out", STOP_TIME)
        clean = "no IPv4, UDP4, MNP or ARP child left" in self.log()
        self.result("stops cleanly", stopped is not None and clean,
                    "Ravonet unloaded, nothing left, 'stopped with Time out'" if stopped and clean else
                    "no clean stop after giving up")
        self.result("no ready", "ready " not in self.log(), "the host never served")
        heard = len(re.findall(r"no address range available for DHCP request via %s" % re.escape(self.a.tap),
                               self.served()))
        self.result("dnsmasq heard", heard >= 2, "%d DISCOVER(s) heard and left unanswered" % heard)


def main():
    ap = argparse.ArgumentParser()
    for name in ("log", "work", "netns", "tap", "host", "range"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--silent", action="store_true")
    a = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        return DhcpPeer(a).run()
    except Failure as f:
        print("FAIL %s" % f, flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
