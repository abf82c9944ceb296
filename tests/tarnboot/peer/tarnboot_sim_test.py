#!/usr/bin/env python3
"""Tests of tarnboot-sim: Tarnboot in the simulator, booting from a host
directory and, as root, from real servers on a veth link.

The network cases build their own link: a "server" network namespace
(10.214.0.1/24 on tbs0) where tftpd-hpa serves a directory of its own and,
for DHCP, dnsmasq hands out leases, and a "wire" namespace holding the
other end (tbw0, no address) where tarnboot-sim attaches with --netns.
Servers, namespaces and files go when the case ends, passed or not.

    tarnboot_sim_test.py --sim PATH CASE

Exit status 0 pass, 1 fail, 77 skip (network cases without root or
namespaces).
"""

import argparse
import gzip
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from peerlib import SKIP, Failure, NamespacePair, Skip, check, run  # noqa: E402

SERVER_IP = "10.214.0.1"
CLIENT_IP = "10.214.0.2"
MAC = "02:54:42:00:00:2a"
MAC_NODE = "MAC(02544200002A,0x1)"
NIC = "PciRoot(0x0)/Pci(0x1,0x0)/" + MAC_NODE
VOLUME = "VenHw(5461726E-6673-4830-9A11-73696D667330)"
BOOTARGS = "console=ttyAMA0,115200 root=/dev/ram0 rw"
TREE_SOURCE = """/dts-v1/;
/ {
  model = "tarn-peer-board";
  compatible = "tarn,peer";
  #address-cells = <2>;
  #size-cells = <2>;
  memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x20000000>; };
  chosen { };
};
"""
KERNEL_SIZE = 2 << 20  # whole pages: the report's image checksum covers exactly the file
BIG_SIZE = (33 << 20) + 1234  # beyond the TFTP block-number rollover at 32 MiB
TFTP_TRIES, TFTP_TIMEOUT = 4, 2  # the default profile's
DHCP_TRIES, DHCP_TIMEOUT = 4, 3


def arm64_image(rng, size):
    """An arm64 Image of size bytes: text_offset 0, a footprint of exactly
    the file, 4 KiB pages, anywhere in memory; random bytes after the header."""
    header = struct.pack("<IIQQQQQQ4sI", 0x5A4D, 0, 0, size, 0xA, 0, 0, 0, b"ARM\x64", 0)
    return header + rng.randbytes(size - len(header))




def need_program(path):
    if not os.access(path, os.X_OK):
        raise Failure("%s is missing (scripts/setup installs it)" % path)
    return path


class Files:
    """A directory with a kernel, a small tree and RAM disks (random bytes)."""

    def __init__(self, big=False):
        self.dir = tempfile.mkdtemp(prefix="tarnboot-sim-")
        os.chmod(self.dir, 0o755)  # the TFTP server reads it as an unprivileged user
        rng = random.Random(os.getpid())
        self.kernel = self.add("Image", arm64_image(rng, KERNEL_SIZE))
        self.add("Image.gz", gzip.compress(self.kernel, 9))
        self.add("random.bin", rng.randbytes(300000))
        self.initrd = self.add("initrd.img", rng.randbytes(300001))
        self.big = self.add("big.img", rng.randbytes(BIG_SIZE)) if big else None
        source = os.path.join(self.dir, "tree.dts")
        with open(source, "w") as f:
            f.write(TREE_SOURCE)
        run([need_program(shutil.which("dtc") or "/usr/bin/dtc"), "-q", "-I", "dts", "-O", "dtb", "-o",
             os.path.join(self.dir, "tree.dtb"), source])
        os.chmod(os.path.join(self.dir, "tree.dtb"), 0o644)
        self.out = tempfile.mkdtemp(prefix="tarnboot-sim-out-")

    def add(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        return data

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.dir, ignore_errors=True)
        shutil.rmtree(self.out, ignore_errors=True)
        return False


class Link(NamespacePair):
    """The servers' namespace (SERVER_IP on tbs0 in `server`), the end
    tarnboot-sim attaches to (tbw0 in `wire`), and the servers started in
    the server namespace."""

    def __init__(self):
        super().__init__("tbsim", "srv", "tbs0", "tbw0", SERVER_IP)
        self.server = self.peer
        self.procs = []

    def __exit__(self, *exc):
        for proc in self.procs:
            # Each server runs in a process group of its own; tftpd's
            # children outlive their parent, so the group goes whole.
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        return super().__exit__(*exc)

    def start(self, cmd, log, port):
        proc = subprocess.Popen(["ip", "netns", "exec", self.server] + cmd, stdout=open(log, "w"),
                                stderr=subprocess.STDOUT, start_new_session=True)
        self.procs.append(proc)
        # Wait until its UDP socket is bound, so no first request is lost.
        end = time.time() + 5
        while time.time() < end:
            p = run(["ip", "netns", "exec", self.server, "ss", "-Hlun", "sport = :%d" % port], check_rc=False)
            if p.stdout.strip():
                return proc
            check(proc.poll() is None, "%s exited at once: %s" % (cmd[0], open(log).read()))
            time.sleep(0.05)
        raise Failure("%s does not listen on port %d" % (cmd[0], port))

    def tftpd(self, files, extra=()):
        # In the foreground, chrooted into the case's own directory, on the
        # namespace's address only.
        return self.start([need_program("/usr/sbin/in.tftpd"), "-L", "-s", files.dir, "--address",
                           SERVER_IP + ":69"] + list(extra), os.path.join(files.out, "tftpd.log"), 69)

    def dnsmasq(self, files):
        self.leases = os.path.join(files.out, "leases")
        self.dhcp_log = os.path.join(files.out, "dnsmasq.log")
        # DHCP only (--port=0: no DNS), no configuration file, no ping
        # before an offer (it would only slow the exchange down).
        return self.start([need_program("/usr/sbin/dnsmasq"), "--no-daemon", "--port=0", "--conf-file=/dev/null",
                           "--no-resolv", "--no-hosts", "--interface=tbs0", "--bind-interfaces", "--no-ping",
                           "--dhcp-range=10.214.0.100,10.214.0.150,255.255.255.0,10m",
                           "--dhcp-leasefile=" + self.leases, "--pid-file=" + os.path.join(files.out, "dnsmasq.pid"),
                           "--user=root", "--log-dhcp", "--log-facility=-"], self.dhcp_log, 67)

    def server_cmd(self, cmd):
        return run(["ip", "netns", "exec", self.server] + cmd, check_rc=False).stdout


class Result:
    def __init__(self, proc):
        self.rc = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr

    def field(self, name):
        """The value of a report line such as '  bootargs      "..."'."""
        m = re.search(r"^  %s +(.*)$" % re.escape(name), self.out, re.M)
        check(m is not None, "no %s line in the report:\n%s" % (name, self.out))
        return m.group(1)

    def describe(self):
        return "exit %d\n--- stdout\n%s--- stderr\n%s" % (self.rc, self.out, self.err.replace("\b", ""))


def run_sim(args, extra, timeout=120):
    start = time.monotonic()
    p = subprocess.run([args.sim] + extra, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       timeout=timeout)
    r = Result(p)
    r.seconds = time.monotonic() - start
    return r


def data_sizes(pcap):
    """The TFTP payload sizes of the DATA packets in a capture."""
    p = subprocess.run([need_program(shutil.which("tshark") or "/usr/bin/tshark"), "-r", pcap, "-d",
                        "udp.port==69,tftp", "-Y", "tftp.opcode == 3", "-T", "fields", "-e", "udp.length"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    check(p.returncode == 0, "tshark could not read %s: %s" % (pcap, p.stderr))
    return [int(n) - 8 - 4 for n in p.stdout.split()]


def expect_boot(r, files, initrd, bootargs, dump=None):
    """The report of a jump: where the kernel is and what it got."""
    check(r.rc == 0, "the kernel would not start:\n" + r.describe())
    check("PROBLEM" not in r.out, r.describe())
    check(r.field("entry").startswith("0x0000000040000000 "), "kernel not at the first 2 MiB boundary:\n" + r.out)
    m = re.search(r"crc32 (0x[0-9a-f]{8})", r.field("image"))
    check(m and int(m.group(1), 16) == zlib.crc32(files.kernel), "the kernel in memory is not the file:\n" + r.out)
    check(r.field("x1 x2 x3") == "0x0 0x0 0x0", r.out)
    check(r.field("state") == "MMU off, data cache off, instruction cache off, boot services exited", r.out)
    check(r.field("bootargs") == '"%s"' % bootargs, "bootargs: " + r.field("bootargs"))
    check(r.field("model") == '"tarn-peer-board"', "not the tree that was served: " + r.field("model"))
    m = re.match(r"0x([0-9a-f]+)-0x([0-9a-f]+), (\d+) bytes, crc32 (0x[0-9a-f]{8})$", r.field("initrd"))
    check(m is not None, "initrd: " + r.field("initrd"))
    start, end = int(m.group(1), 16), int(m.group(2), 16)
    check(end - start == len(initrd) == int(m.group(3)), "initrd size %d, file %d" % (end - start, len(initrd)))
    check(int(m.group(4), 16) == zlib.crc32(initrd), "the RAM disk in memory is not the file")
    check(end <= 0x40000000 + 0x08000000, "RAM disk above base + 128 MiB: " + r.field("initrd"))
    check(r.field("memory").startswith("0x40000000-0x60000000 (512 MiB)"), r.field("memory"))
    check(re.match(r"0x5fff0000-0x60000000 \(64 KiB\) /memreserve/", r.field("reservations")),
          "the firmware's runtime code is not reserved: " + r.field("reservations"))
    if dump:
        # The dumped tree, read by dtc, says the same.
        dts = run(["dtc", "-q", "-I", "dtb", "-O", "dts", dump]).stdout
        check('bootargs = "%s";' % bootargs in dts, dts)
        check(re.search(r"linux,initrd-start = <(0x0+ )?0x%x>;" % start, dts), dts)
        check(re.search(r"linux,initrd-end = <(0x0+ )?0x%x>;" % end, dts), dts)
        check("/memreserve/\t0x000000005fff0000 0x0000000000010000;" in dts, dts)


def progress_line(err, name):
    """The progress output of the download of name, up to its newline."""
    head = "Downloading the file <%s> from the TFTP server\n" % name
    at = err.find(head)
    check(at >= 0, "no download of %s:\n%s" % (name, err.replace("\b", "")))
    rest = err[at + len(head):]
    return rest[:rest.find("\n")]


def expect_bar(err, name, size):
    """A size announced by the server: the empty bar, one update per step
    of the forty, and the full bar with the KiB received."""
    line = progress_line(err, name)
    check(line.startswith("[" + " " * 40 + "]       0 Kb"), "no empty bar for %s: %r" % (name, line[:80]))
    check(line.count("\b" * 53) == 40, "%d bar updates for %s" % (line.count("\b" * 53), name))
    full = "\b" * 53 + "[" + "=" * 39 + ">] %7d Kb" % (size // 1024)
    check(line.endswith(full), "the bar of %s ends %r" % (name, line[-60:]))


# ---- Cases without network --------------------------------------------------


def case_arguments(args):
    with Files() as files:
        cases = [
            ([], "give exactly one of --shell and --load-options"),
            (["--shell", "x", "--load-options", "y"], "give exactly one of --shell and --load-options"),
            (["--load-options"], "--load-options needs a value"),
            (["--load-options", "K", "--fs", files.dir + "/none"], "no such directory"),
            (["--load-options", "K", "--mac", "03:00:00:00:00:01", "--iface", "x"], "not a unicast MAC"),
            (["--load-options", "K", "--mac", "02:00:00:00:00", "--iface", "x"], "not a unicast MAC"),
            (["--load-options", "K", "--memory", "32"], "from 64 to 3072"),
            (["--load-options", "K", "--memory", "12x"], "from 64 to 3072"),
            (["--load-options", "K", "--netns", "n"], "--netns needs --iface"),
            (["--load-options", "K", "--dtb", files.dir + "/none.dtb"], "no such file"),
            (["--load-options", "K", "--bogus"], "unknown argument --bogus"),
        ]
        for extra, message in cases:
            r = run_sim(args, extra)
            check(r.rc == 2 and message in r.err, "%s: %s" % (extra, r.describe()))
            check(r.out == "", "%s printed a report" % extra)
        # Not a tree: refused before Tarnboot starts.
        r = run_sim(args, ["--load-options", "K", "--dtb", os.path.join(files.dir, "Image")])
        check(r.rc == 3 and "not a device tree blob" in r.err, r.describe())
        # A network interface that does not exist.
        r = run_sim(args, ["--load-options", "K", "--iface", "tbsim-none0"])
        check(r.rc == 3 and "no interface tbsim-none0" in r.err, r.describe())


def case_fs_shell(args):
    """Shell mode from the directory, with the firmware's tree (no -d)."""
    with Files() as files:
        dump = os.path.join(files.out, "handed.dtb")
        r = run_sim(args, ["--fs", files.dir, "--dtb", os.path.join(files.dir, "tree.dtb"), "--dump-dtb", dump,
                           "--shell", 'fs0:Image -f fs0:\\initrd.img -c "%s"' % BOOTARGS])
        expect_boot(r, files, files.initrd, BOOTARGS, dump)
        check("fs0: %s is %s\n" % (VOLUME, files.dir) in r.err, r.describe())
        check("Shell> Tarnboot fs0:Image" in r.err, r.describe())


def case_fs_failure(args):
    """A boot that fails prints Tarnboot's messages and leaves nothing."""
    with Files() as files:
        r = run_sim(args, ["--fs", files.dir, "--load-options",
                           "%s/Image -f %s/missing.img -c x" % (VOLUME, VOLUME)])
        check(r.rc == 1 and r.out == "", r.describe())
        check("ERROR: The RAM disk %s/missing.img: no file missing.img on the file system of %s "
              "(Not Found).\n" % (VOLUME, VOLUME) in r.err, r.describe())
        check("Linux boot loader error - Not Found.\n" in r.err, r.describe())
        check("left memory behind" not in r.err and "firmware:" not in r.err, r.describe())


def case_fs_short_paths(args):
    """Paths without a device are on the volume Tarnboot came from, as
    U-Boot's bootefi gives it; longer options come from a file there."""
    with Files() as files:
        r = run_sim(args, ["--fs", files.dir, "--load-options",
                           '\\Image.gz -f fs0:\\initrd.img -d \\tree.dtb -c "%s"' % BOOTARGS])
        expect_boot(r, files, files.initrd, BOOTARGS)
        # Every path at full length, one per line, with a comment.
        files.add("tarnboot.txt", ("# the peer board\n%s/\\Image\n-f %s/\\initrd.img\n-d %s/\\tree.dtb\n"
                                   '-c "%s"\n' % (VOLUME, VOLUME, VOLUME, BOOTARGS)).encode())
        r = run_sim(args, ["--fs", files.dir, "--load-options", "-o \\tarnboot.txt"])
        expect_boot(r, files, files.initrd, BOOTARGS)


def case_fs_messages(args):
    """What a person at the prompt is told: a cut Image.gz is damaged, a RAM
    disk larger than the board is refused before anything is loaded, a
    path on a device that does not exist names that device."""
    with Files() as files:
        gz = gzip.compress(arm64_image(random.Random(7), 8 << 20), 1)
        files.add("cut.gz", gz[:len(gz) * 2 // 3])
        r = run_sim(args, ["--fs", files.dir, "--load-options", "\\cut.gz -d \\tree.dtb"])
        check(r.rc == 1 and r.out == "", r.describe())
        check("ERROR: The compressed kernel is damaged: its gzip stream is corrupt or truncated.\n" in r.err,
              r.describe())
        check("No room" not in r.err and "left memory behind" not in r.err, r.describe())

        with open(os.path.join(files.dir, "huge.img"), "wb") as f:
            f.truncate(100 << 20)  # sparse: 100 MiB on a 64 MiB board
        r = run_sim(args, ["--fs", files.dir, "--memory", "64", "--load-options", "\\Image -f \\huge.img"])
        check(r.rc == 1 and r.out == "", r.describe())
        check(re.search(r"ERROR: The RAM disk %s/\\huge\.img is 104857600 bytes \(100 MiB\): it does not fit in "
                        r"memory, whose largest free block is \d+ MiB of the board's 64 MiB\.\n"
                        % re.escape(VOLUME), r.err), r.describe())
        check("Linux boot loader error - Out of Resources.\n" in r.err, r.describe())
        check("Could not load" not in r.err and "left memory behind" not in r.err, r.describe())

        other = "VenHw(0DDF00D0-0000-4000-8000-000000000000)"
        r = run_sim(args, ["--fs", files.dir, "--load-options", "\\Image -f %s/\\initrd.img" % other])
        check("ERROR: The RAM disk %s/\\initrd.img: no device has the path %s (Tarnboot -l lists them).\n"
              % (other, other) in r.err, r.describe())
        r = run_sim(args, ["--fs", files.dir, "--load-options", "-l"])
        check(r.rc == 1 and "fs0: %s  (Tarnboot.efi is here" % VOLUME in r.err, r.describe())


def case_fs_gzip(args):
    """A gzip-compressed kernel is inflated into its place."""
    with Files() as files:
        r = run_sim(args, ["--fs", files.dir, "--load-options",
                           '%s/Image.gz -f %s/initrd.img -d %s/tree.dtb -c "%s"' % (VOLUME, VOLUME, VOLUME, BOOTARGS)])
        expect_boot(r, files, files.initrd, BOOTARGS)
        check("image_size 2 MiB" in r.field("footprint"), r.out)


def case_fs_not_a_kernel(args):
    """Random bytes are refused before anything else is loaded."""
    with Files() as files:
        r = run_sim(args, ["--fs", files.dir, "--load-options",
                           "%s/random.bin -f %s/initrd.img -d %s/tree.dtb" % (VOLUME, VOLUME, VOLUME)])
        check(r.rc == 1 and r.out == "", r.describe())
        check("ERROR: The kernel file (300000 bytes) is neither an arm64 Image, gzip-compressed or not, nor a "
              "U-Boot legacy image.\n" in r.err, r.describe())
        check("Linux boot loader error - Load Error.\n" in r.err, r.describe())
        check("left memory behind" not in r.err and "firmware:" not in r.err, r.describe())


# ---- Cases against real servers ---------------------------------------------


def static_node(name):
    return "%s/IPv4(%s,UDP,Static,%s,0.0.0.0,255.255.255.0)/%s" % (NIC, SERVER_IP, CLIENT_IP, name)


def dhcp_node(name):
    return "%s/IPv4(%s,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/%s" % (NIC, SERVER_IP, name)


def case_tftp_static(args):
    """Kernel, a RAM disk above 32 MiB and the tree from tftpd-hpa, with
    static addresses, in boot-manager mode."""
    with Files(big=True) as files:
        with Link() as link:
            link.tftpd(files)
            dump = os.path.join(files.out, "handed.dtb")
            options = '%s -f %s -d %s -c "%s"' % (static_node("Image"), static_node("big.img"),
                                                 static_node("tree.dtb"), BOOTARGS)
            r = run_sim(args, ["--netns", link.wire, "--iface", "tbw0", "--mac", MAC, "--dump-dtb", dump,
                               "--load-options", options])
            expect_boot(r, files, files.big, BOOTARGS, dump)
            expect_bar(r.err, "Image", KERNEL_SIZE)
            expect_bar(r.err, "big.img", BIG_SIZE)
            check("Downloading failed" not in r.err, "the announced sizes were not used:\n" + r.describe())
            # The server learnt the node's station address.
            neigh = link.server_cmd(["ip", "neigh", "show", CLIENT_IP])
            check(MAC in neigh, "server has no neighbour %s at %s: %s" % (MAC, CLIENT_IP, neigh))


def case_dhcp_shell(args):
    """Shell mode: kernel and RAM disk by DHCP (dnsmasq) and TFTP, the tree
    from fs0:."""
    with Files() as files:
        with Link() as link:
            link.tftpd(files)
            link.dnsmasq(files)
            dump = os.path.join(files.out, "handed.dtb")
            r = run_sim(args, ["--netns", link.wire, "--iface", "tbw0", "--mac", MAC, "--fs", files.dir,
                               "--dump-dtb", dump, "--shell",
                               '%s -f %s -d fs0:tree.dtb -c "%s"' % (dhcp_node("Image"), dhcp_node("initrd.img"),
                                                                    BOOTARGS)])
            expect_boot(r, files, files.initrd, BOOTARGS, dump)
            expect_bar(r.err, "Image", KERNEL_SIZE)
            expect_bar(r.err, "initrd.img", len(files.initrd))
            # Each download took a lease of its own and used it.
            log = open(link.dhcp_log).read()
            acks = re.findall(r"DHCPACK\(tbs0\) (10\.214\.0\.\d+) %s" % MAC, log)
            check(len(acks) == 2, "%d leases acknowledged:\n%s" % (len(acks), log))
            neigh = link.server_cmd(["ip", "neigh", "show", acks[-1]])
            check(MAC in neigh, "the server never talked to the leased %s: %s" % (acks[-1], neigh))


def case_tftp_missing(args):
    """A file the server does not have: the server's own error text is
    shown, the TFTP error ends the boot at once and the failed boot leaves
    nothing behind."""
    with Files() as files:
        with Link() as link:
            link.tftpd(files)
            r = run_sim(args, ["--netns", link.wire, "--iface", "tbw0", "--mac", MAC, "--load-options",
                               static_node("vmlinuz")])
            check(r.rc == 1 and r.out == "", r.describe())
            check("Asking the TFTP server %s for <vmlinuz>" % SERVER_IP in r.err, r.describe())
            check("Downloading the file" not in r.err, "a download after the server refused:\n" + r.describe())
            check("TFTP server error 1: File not found\n" in r.err, r.describe())
            check("Failed to download the file - Error=TFTP Error\n" in r.err, r.describe())
            check("ERROR: Could not load the kernel %s (TFTP Error).\n" % static_node("vmlinuz") in r.err,
                  r.describe())
            check("left memory behind" not in r.err and "firmware:" not in r.err, r.describe())


def case_tftp_blksize(args):
    """tftpd-hpa takes the block size the link carries (1468 bytes): the
    capture shows the data in such blocks; with the option refused
    (--refuse blksize) the same file arrives in 512-byte blocks."""
    with Files() as files:
        for extra, block in (([], 1468), (["--refuse", "blksize"], 512)):
            with Link() as link:
                link.tftpd(files, extra)
                pcap = os.path.join(files.out, "link-%d.pcap" % block)
                r = run_sim(args, ["--netns", link.wire, "--iface", "tbw0", "--mac", MAC, "--pcap", pcap,
                                   "--load-options", '%s -f %s -d %s -c "%s"' % (
                                       static_node("Image"), static_node("initrd.img"), static_node("tree.dtb"),
                                       BOOTARGS)])
                expect_boot(r, files, files.initrd, BOOTARGS)
                sizes = data_sizes(pcap)
                check(sizes and max(sizes) == block, "%s: data blocks of %s bytes" % (extra, sorted(set(sizes))))
                check("Downloading failed" not in r.err, r.describe())


def case_tftp_no_server(args):
    """Nobody at the server's address: the loader says what it waits for
    and gives up after its tries, in bounded time, leaving nothing behind
    (not even the address resolution it gave up on)."""
    with Files() as files:
        with Link() as link:
            node = static_node("Image").replace("IPv4(%s," % SERVER_IP, "IPv4(10.214.0.9,")
            r = run_sim(args, ["--netns", link.wire, "--iface", "tbw0", "--mac", MAC, "--load-options", node])
            check(r.rc == 1, r.describe())
            check("Asking the TFTP server 10.214.0.9 for <Image> (%d tries of %d s)\n" % (TFTP_TRIES, TFTP_TIMEOUT)
                  in r.err, r.describe())
            check("No answer from the TFTP server 10.214.0.9\n" in r.err, r.describe())
            limit = TFTP_TRIES * TFTP_TIMEOUT * 2 + 5  # each try may wait for ARP and for the answer
            check(r.seconds < limit, "gave up after %.1f s, more than %d s" % (r.seconds, limit))
            check("left memory behind" not in r.err and "firmware:" not in r.err, r.describe())


def case_dhcp_no_server(args):
    """No DHCP server on the link: bounded too, and said."""
    with Files() as files:
        with Link() as link:
            r = run_sim(args, ["--netns", link.wire, "--iface", "tbw0", "--mac", MAC, "--load-options",
                               dhcp_node("Image")])
            check(r.rc == 1, r.describe())
            check("Waiting for a DHCP lease (%d tries of %d s)\n" % (DHCP_TRIES, DHCP_TIMEOUT) in r.err, r.describe())
            check("DHCP configuration failed\n" in r.err, r.describe())
            limit = DHCP_TRIES * DHCP_TIMEOUT + 5
            check(r.seconds < limit, "gave up after %.1f s, more than %d s" % (r.seconds, limit))


CASES = {
    "arguments": case_arguments,
    "fs_shell": case_fs_shell,
    "fs_failure": case_fs_failure,
    "fs_gzip": case_fs_gzip,
    "fs_not_a_kernel": case_fs_not_a_kernel,
    "fs_short_paths": case_fs_short_paths,
    "fs_messages": case_fs_messages,
    "tftp_blksize": case_tftp_blksize,
    "tftp_no_server": case_tftp_no_server,
    "dhcp_no_server": case_dhcp_no_server,
    "tftp_static": case_tftp_static,
    "dhcp_shell": case_dhcp_shell,
    "tftp_missing": case_tftp_missing,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    try:
        CASES[args.case](args)
    except Skip as e:
        print("SKIP: %s" % e)
        return SKIP
    except Failure as e:
        print("FAIL: %s" % e)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
