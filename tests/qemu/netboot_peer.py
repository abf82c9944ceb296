#!/usr/bin/env python3
"""The server side of the network boots on the emulated board: Tarnboot.efi
under U-Boot, through Ravonet and the stack's UDP4, DHCP4 and MTFTP4
drivers, downloads a kernel, a RAM disk and a device tree from a server on
the tap of the run's namespace.

    netboot_peer.py --log SERIAL_LOG --work DIR --netns NS --tap TAP
                    --host A.B.C.D --el 1|2 --server dnsmasq|tftpd-hpa|atftpd
                    [--serve NAME=PATH]... [--tree NAME] [--dhcp-range A,B]
                    [--stalling A.B.C.D --stop-after BYTES]
                    --until TEXT [--sent NAME]... [--stalled NAME=SECONDS]...
                    [--seconds N]

It puts the files in a TFTP root (with --tree, the board's own device tree
as QEMU makes it for that exception level, under NAME), captures the tap,
starts the server on --host (with --stalling, also a scripted server on
that second address of the tap that goes silent after --stop-after bytes
of a transfer) and waits for TEXT on the serial console. Then it stops the
servers and prints one line per check: each file of --sent arrived whole
(every block acknowledged, the last one included), with its time, rate,
block size and the blocks the server sent again; each file of --stalled
broke off, and the client gave up (its ERROR to the server) SECONDS after
the last block it got, within a second more; with --dhcp-range, the lease.
Exit status 0 when every check passed.
"""

import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import tftplib  # noqa: E402

UBOOT = "/usr/lib/u-boot/qemu_arm64/u-boot.bin"
MACHINE = {
    "1": ["-M", "virt", "-cpu", "cortex-a57"],
    "2": ["-M", "virt,virtualization=on", "-cpu", "max,pauth-impdef=on"],
}


def dump_tree(el, path):
    """The device tree QEMU gives the board of run-efi-test at this level:
    the virt board with 512 MiB and U-Boot as its firmware (with firmware
    QEMU leaves out devices it would otherwise describe)."""
    machine = list(MACHINE[el])
    machine[1] += ",dumpdtb=" + path
    p = subprocess.run(["qemu-system-aarch64"] + machine + ["-m", "512", "-smp", "1", "-bios", UBOOT,
                                                            "-display", "none", "-nic", "none"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if not os.path.exists(path):
        raise RuntimeError("QEMU wrote no tree: " + p.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--netns", required=True)
    ap.add_argument("--tap", required=True)
    ap.add_argument("--host", required=True)
    ap.add_argument("--el", required=True, choices=["1", "2"])
    ap.add_argument("--server", required=True, choices=["dnsmasq", "tftpd-hpa", "atftpd"])
    ap.add_argument("--stalling")
    ap.add_argument("--serve", action="append", default=[])
    ap.add_argument("--tree")
    ap.add_argument("--dhcp-range")
    ap.add_argument("--stop-after", type=int)
    ap.add_argument("--until", required=True)
    ap.add_argument("--sent", action="append", default=[])
    ap.add_argument("--stalled", action="append", default=[])
    ap.add_argument("--seconds", type=int, default=120)
    ap.add_argument("--scripted", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    # The servers change to / as they start: their root is named whole.
    a.work = os.path.abspath(a.work)

    files = dict(item.split("=", 1) for item in a.serve)
    if a.scripted:
        tftplib.serve_scripted(a.stalling, os.path.join(a.work, "tftp"), a.stop_after, a.seconds)
        return 0
    if a.tree:
        tree = os.path.join(a.work, "board.dtb")
        dump_tree(a.el, tree)
        files[a.tree] = tree
    root = tftplib.tftp_root(a.work, files)
    pcap = os.path.join(a.work, "tap.pcap")
    capture = tftplib.start_capture(a.netns, a.tap, pcap)
    server = stalling = None
    try:
        dhcp = tuple(a.dhcp_range.split(",")) if a.dhcp_range else None
        server = tftplib.start_server(a.server, a.netns, a.tap, a.host, root, a.work, dhcp)
        if a.stalling:
            subprocess.run(["ip", "-n", a.netns, "addr", "add", a.stalling + "/24", "dev", a.tap], check=True)
            cmd = [sys.executable, os.path.abspath(__file__), "--scripted", "--log", a.log, "--work", a.work,
                   "--netns", a.netns, "--tap", a.tap, "--host", a.host, "--el", a.el, "--server", a.server,
                   "--stalling", a.stalling, "--stop-after", str(a.stop_after or 0), "--until", a.until,
                   "--seconds", str(a.seconds)]
            stalling = subprocess.Popen(["ip", "netns", "exec", a.netns] + cmd)
        end = time.time() + a.seconds
        while time.time() < end:
            with open(a.log, errors="replace") as f:
                if a.until in f.read():
                    break
            time.sleep(0.2)
        else:
            print("FAIL console: no \"%s\" within %d s" % (a.until, a.seconds))
            return 1
    finally:
        tftplib.stop(server)
        tftplib.stop(stalling)
        tftplib.stop_capture(capture)

    ok = True
    every = tftplib.tftp_transfers(pcap)
    for item in a.stalled:
        name, seconds = item.split("=")
        t = next((t for t in every if t.name == name and t.size > 0 and not t.complete), None)
        if t is None or t.client_error_at is None:
            print("FAIL stalled %s: no broken-off transfer that the client gave up" % name)
            ok = False
            continue
        waited = t.client_error_at - t.last_data_at
        good = float(seconds) <= waited <= float(seconds) + 1
        print("%s stalled %s: %d bytes, then the client gave up after %.2f s (%s)" %
              ("PASS" if good else "FAIL", name, t.size, waited, t.error[1]))
        ok = ok and good
    transfers = [t for t in every if t.complete]
    for name in a.sent:
        t = next((t for t in transfers if t.name == name), None)
        if t is None:
            print("FAIL sent %s: no whole transfer of it in %s" % (name, pcap))
            ok = False
            continue
        size = os.path.getsize(os.path.join(root, name))
        if t.size != size:
            print("FAIL sent %s: %d bytes acknowledged, the file has %d" % (name, t.size, size))
            ok = False
            continue
        print("PASS sent %s: %d bytes in %.2f s (%.1f MB/s), blksize %s, windowsize %s, %d blocks sent again" %
              (name, size, t.seconds, size / 1e6 / max(t.seconds, 1e-6), t.oack.get("blksize", "512"),
               t.oack.get("windowsize", "1"), t.sent_again))
    if a.dhcp_range:
        leases = tftplib.dhcp_exchanges(pcap)
        if not leases:
            print("FAIL dhcp: no DISCOVER answered by an ACK")
            ok = False
        else:
            start, bound, address = leases[0]
            print("PASS dhcp: %s bound in %.3f s (%d exchanges)" % (address, bound - start, len(leases)))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
