"""TFTP and DHCP as the peer tests and the benchmarks see them on a link:
the servers started in a network namespace as their own users run them
(dnsmasq, tftpd-hpa, atftpd), a small scripted server for faults no real
one has, and the exchanges read back from a capture (pcap, Ethernet):
each TFTP transfer with its file, bytes, blocks sent again and times, and
each DHCP exchange from DISCOVER to ACK."""

import os
import shutil
import socket
import struct
import subprocess
import time

ETH_IPV4 = 0x0800
# atftpd conflicts with tftpd-hpa as a package: scripts/setup.d/40-atftpd
# unpacks it here.
ATFTPD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "deps", "atftpd", "usr", "sbin",
                      "atftpd")
RRQ, WRQ, DATA, ACK, ERROR, OACK = 1, 2, 3, 4, 5, 6


# ---- Servers --------------------------------------------------------------------

def tftp_root(work, files):
    """A directory WORK/tftp holding files {name: source path} (hard links
    where the file system allows, copies elsewhere), readable by the
    servers' unprivileged users."""
    root = os.path.abspath(os.path.join(work, "tftp"))
    os.makedirs(root, exist_ok=True)
    os.chmod(root, 0o777)
    for name, source in files.items():
        target = os.path.join(root, name)
        if os.path.exists(target):
            os.remove(target)
        try:
            os.link(source, target)
        except OSError:
            shutil.copyfile(source, target)
        os.chmod(target, 0o644)
    return root


def start_server(kind, netns, iface, host, root, work, dhcp_range=None, extra=()):
    """Starts a TFTP server of kind "dnsmasq" (with DHCP when dhcp_range, a
    pair of addresses, is given), "tftpd-hpa" or "atftpd" (windowsize) in netns on
    host:69, serving root; returns the process. Its log is WORK/<kind>.log."""
    log = os.path.join(work, kind + ".log")
    if kind == "dnsmasq":
        cmd = ["dnsmasq", "--no-daemon", "--port=0", "--conf-file=/dev/null", "--interface=" + iface,
               "--bind-interfaces", "--no-ping", "--enable-tftp", "--tftp-root=" + root,
               "--log-facility=" + log, "--log-dhcp", "--pid-file="]
        if dhcp_range:
            cmd += ["--dhcp-range=%s,%s,255.255.255.0,10m" % dhcp_range,
                    "--dhcp-leasefile=" + os.path.join(work, "leases")]
    elif kind == "tftpd-hpa":
        cmd = ["/usr/sbin/in.tftpd", "-L", "-v", "-s", root, "--address", host + ":69"]
    elif kind == "atftpd":
        cmd = [ATFTPD, "--daemon", "--no-fork", "--user", "root.root", "--bind-address", host,
               "--port", "69", "--logfile", log, "--verbose=5", root]
    else:
        raise ValueError("no server " + kind)
    out = open(log if kind == "tftpd-hpa" else os.devnull, "w")
    p = subprocess.Popen(["ip", "netns", "exec", netns] + cmd + list(extra), stdout=out,
                         stderr=subprocess.STDOUT)
    time.sleep(0.3)
    if p.poll() is not None:
        with open(log, errors="replace") as f:
            raise RuntimeError("%s did not start: %s" % (kind, f.read()[-2000:]))
    return p


def stop(process):
    if process is not None and process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def serve_scripted(host, root, stop_after=None, seconds=600):
    """A TFTP server of read requests on host:69 (run inside the namespace):
    "tsize" and "blksize" answered, one block per acknowledgement, a block
    sent again after 1 s without one. With stop_after it goes silent once
    that many bytes were sent: a server that stops in the middle."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, 69))
    end = time.time() + seconds
    while time.time() < end:
        s.settimeout(1)
        try:
            packet, client = s.recvfrom(2048)
        except socket.timeout:
            continue
        if len(packet) < 4 or struct.unpack("!H", packet[:2])[0] != RRQ:
            continue
        words = packet[2:].split(b"\0")
        name, options = words[0].decode(errors="replace"), {}
        for i in range(2, len(words) - 1, 2):
            options[words[i].decode().lower()] = words[i + 1].decode()
        _serve_one(host, root, client, name, options, stop_after)


def _serve_one(host, root, client, name, options, stop_after):
    t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    t.bind((host, 0))
    t.settimeout(1)
    path = os.path.join(root, os.path.basename(name))
    if not os.path.isfile(path):
        t.sendto(struct.pack("!HH", ERROR, 1) + b"File not found\0", client)
        return
    data = open(path, "rb").read()
    block_size, oack = 512, b""
    if "tsize" in options:
        oack += b"tsize\0%d\0" % len(data)
    if "blksize" in options:
        block_size = max(8, min(int(options["blksize"]), 65464))
        oack += b"blksize\0%d\0" % block_size
    sent_bytes, block, tries = 0, 0, 0
    packet = struct.pack("!H", OACK) + oack if oack else None
    if packet is None:
        block = 1
        packet = struct.pack("!HH", DATA, 1) + data[:block_size]
    while tries < 5:
        if stop_after is not None and sent_bytes >= stop_after:
            time.sleep(30)  # alive but silent
            return
        t.sendto(packet, client)
        if packet[1] == DATA:
            sent_bytes += len(packet) - 4
        try:
            reply, sender = t.recvfrom(2048)
        except socket.timeout:
            tries += 1
            continue
        if sender != client or len(reply) < 4 or struct.unpack("!H", reply[:2])[0] != ACK:
            return
        if struct.unpack("!H", reply[2:4])[0] != block & 0xFFFF:
            continue
        if block > 0 and len(packet) - 4 < block_size:
            return  # the last block was acknowledged
        block, tries = block + 1, 0
        at = (block - 1) * block_size
        packet = struct.pack("!HH", DATA, block & 0xFFFF) + data[at:at + block_size]


# ---- Captures -------------------------------------------------------------------

def start_capture(netns, iface, path):
    """tshark writing every frame of iface to path (pcap), started and
    running when this returns."""
    p = subprocess.Popen(["ip", "netns", "exec", netns, "tshark", "-q", "-n", "-i", iface, "-F", "pcap", "-w", path],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    end = time.time() + 10
    while time.time() < end and not os.path.exists(path):
        if p.poll() is not None:
            raise RuntimeError("tshark did not start on %s: %s" % (iface, p.stderr.read()))
        time.sleep(0.1)
    time.sleep(0.5)
    return p


def stop_capture(p):
    time.sleep(0.5)  # what is on the wire now is written
    stop(p)


def udp_datagrams(path):
    """(time, source ip, source port, destination ip, destination port,
    payload) of every UDP/IPv4 datagram in the pcap file, fragmented ones
    reassembled (at the time of their last fragment)."""
    partial = {}
    with open(path, "rb") as f:
        header = f.read(24)
        if len(header) < 24:
            return
        magic = struct.unpack("<I", header[:4])[0]
        endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
        nano = magic in (0xA1B23C4D, 0x4D3CB2A1)
        while True:
            record = f.read(16)
            if len(record) < 16:
                return
            seconds, fraction, length, _ = struct.unpack(endian + "IIII", record)
            frame = f.read(length)
            when = seconds + fraction / (1e9 if nano else 1e6)
            if len(frame) < 34 or struct.unpack("!H", frame[12:14])[0] != ETH_IPV4:
                continue
            ip = frame[14:]
            ihl = (ip[0] & 0x0F) * 4
            total = struct.unpack("!H", ip[2:4])[0]
            if ip[9] != 17 or total > len(ip) or total < ihl:
                continue
            flags = struct.unpack("!H", ip[6:8])[0]
            body = ip[ihl:total]
            if flags & 0x3FFF:
                key = (ip[12:16], ip[16:20], ip[4:6])
                pieces = partial.setdefault(key, {})
                pieces[(flags & 0x1FFF) * 8] = (body, not flags & 0x2000)
                data, at = b"", 0
                while at in pieces:
                    piece, last = pieces[at]
                    data += piece
                    at += len(piece)
                    if last:
                        break
                else:
                    continue
                if not last:
                    continue
                del partial[key]
                body = data
            if len(body) < 8:
                continue
            sport, dport, ulen = struct.unpack("!HHH", body[:6])
            yield (when, socket.inet_ntoa(ip[12:16]), sport, socket.inet_ntoa(ip[16:20]), dport, body[8:ulen])


class Transfer:
    """One TFTP read as the capture shows it."""

    def __init__(self, when, client, port, name, options):
        self.start, self.end = when, when
        self.client, self.port, self.name, self.options = client, port, name, options
        self.tid = None
        self.blocks = {}  # unwrapped block number -> payload length
        self.sent_again = 0
        self.last = 0  # the last block number unwrapped
        self.final = None  # block number of the short block
        self.acked_final = False
        self.error = None
        self.oack = {}
        self.largest = 0
        self.last_data_at = None  # time of the last DATA from the server
        self.client_error_at = None  # time of the client's ERROR, if it sent one

    @property
    def size(self):
        return sum(self.blocks.values())

    @property
    def complete(self):
        return self.acked_final and self.final is not None and all(
            b in self.blocks for b in range(1, self.final + 1))

    @property
    def seconds(self):
        return self.end - self.start

    def _unwrap(self, low):
        delta = (low - self.last) & 0xFFFF
        return self.last + delta if delta < 0x8000 else self.last - (0x10000 - delta)


def tftp_transfers(path):
    """The TFTP reads of a capture, in the order of their requests."""
    transfers, open_by_client = [], {}
    for when, src, sport, dst, dport, payload in udp_datagrams(path):
        if len(payload) < 2:
            continue
        op = struct.unpack("!H", payload[:2])[0]
        if dport == 69 and op == RRQ:
            words = payload[2:].split(b"\0")
            options = {words[i].decode(errors="replace").lower(): words[i + 1].decode(errors="replace")
                       for i in range(2, len(words) - 1, 2)}
            t = Transfer(when, src, sport, words[0].decode(errors="replace"), options)
            # A retried request of the same port starts no new transfer.
            if (src, sport) not in open_by_client or open_by_client[(src, sport)].tid is not None:
                transfers.append(t)
                open_by_client[(src, sport)] = t
            continue
        t = open_by_client.get((dst, dport))
        if t is not None and (t.tid is None or sport == t.tid) and src != t.client:
            t.tid = sport
            t.end = when
            if op == DATA and len(payload) >= 4:
                block = t._unwrap(struct.unpack("!H", payload[2:4])[0])
                length = len(payload) - 4
                if block in t.blocks:
                    t.sent_again += 1
                t.blocks[block] = length
                t.last_data_at = when
                t.last = max(t.last, block)
                t.largest = max(t.largest, length)
                blksize = int(t.oack.get("blksize", 512))
                if length < blksize:
                    t.final = block
            elif op == OACK:
                words = payload[2:].split(b"\0")
                t.oack = {words[i].decode().lower(): words[i + 1].decode() for i in range(0, len(words) - 1, 2)}
            elif op == ERROR:
                t.error = (struct.unpack("!H", payload[2:4])[0] if len(payload) >= 4 else None,
                           payload[4:].split(b"\0")[0].decode(errors="replace"))
            continue
        t = open_by_client.get((src, sport))
        if t is not None and t.tid is not None and dport == t.tid:
            t.end = when
            if op == ACK and len(payload) >= 4 and t.final is not None and \
                    t._unwrap(struct.unpack("!H", payload[2:4])[0]) == t.final:
                t.acked_final = True
            elif op == ERROR and t.error is None:
                t.error = ("client", payload[4:].split(b"\0")[0].decode(errors="replace"))
                t.client_error_at = when
    return transfers


def dhcp_exchanges(path):
    """(start, bound, address) of each DHCP exchange of the capture: the
    first DISCOVER of a transaction to its ACK."""
    started, done = {}, []
    for when, src, sport, dst, dport, payload in udp_datagrams(path):
        if {sport, dport} != {67, 68} or len(payload) < 240:
            continue
        xid = payload[4:8]
        kind, at = None, 240
        while at < len(payload) and payload[at] != 255:
            if payload[at] == 0:
                at += 1
                continue
            if payload[at] == 53 and at + 2 < len(payload):
                kind = payload[at + 2]
            at += 2 + payload[at + 1] if at + 1 < len(payload) else len(payload)
        if kind == 1 and xid not in started:
            started[xid] = when
        elif kind == 5 and xid in started:
            done.append((started.pop(xid), when, socket.inet_ntoa(payload[16:20])))
    return done
