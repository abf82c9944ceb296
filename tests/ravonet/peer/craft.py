#!/usr/bin/python3
"""Crafted ICMP and IGMP messages for the peer tests, sent with scapy from
the Linux peer's namespace.

  craft.py query IFACE SRC MAXRESP GROUP
      IGMP query to 224.0.0.1 (MAXRESP 0: a version 1 query)
  craft.py redirect IFACE DSTMAC SRC GATEWAY QSRC QDST
      ICMP host redirect from SRC to QSRC, quoting a UDP datagram QSRC->QDST
"""
import sys

from scapy.all import ICMP, IP, UDP, Ether, IPOption_Router_Alert, Raw, conf, sendp
from scapy.contrib.igmp import IGMP

conf.verb = 0


def main(argv):
    kind, iface = argv[1], argv[2]
    if kind == "query":
        src, maxresp, group = argv[3], int(argv[4]), argv[5]
        frame = (Ether(dst="01:00:5e:00:00:01") /
                 IP(src=src, dst="224.0.0.1", ttl=1, options=[IPOption_Router_Alert()]) /
                 IGMP(type=0x11, mrcode=maxresp, gaddr=group))
    elif kind == "redirect":
        dstmac, src, gateway, qsrc, qdst = argv[3:8]
        quoted = IP(src=qsrc, dst=qdst) / UDP(sport=4000, dport=5000) / Raw(b"x" * 8)
        frame = (Ether(dst=dstmac) / IP(src=src, dst=qsrc) /
                 ICMP(type=5, code=1, gw=gateway) / Raw(bytes(quoted)[:28]))
    else:
        raise SystemExit("unknown message " + kind)
    sendp(frame, iface=iface)


if __name__ == "__main__":
    main(sys.argv)
