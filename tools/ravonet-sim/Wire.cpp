/*
 * Turns Ethernet frames into one-line log messages about ARP, IGMP and ICMP echo. Observe checks
 * the frame and its IPv4 header, then hands the packet to the observer for its protocol, which
 * words the line and passes it to the sink. The caller says through FromUs which way the frame
 * went, and that picks the wording. No frame is matched with an earlier one, so each line rests on
 * a single frame.
 */
#include "tools/ravonet-sim/Wire.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "runtime/ByteOrder.h"

namespace ravosim {

namespace {

using hostfw::net::Frame;

constexpr uint8_t kProtocolIcmp = 1;
constexpr uint8_t kProtocolIgmp = 2;

Address AddressAt(const uint8_t *P) { return {P[0], P[1], P[2], P[3]}; }

std::string Format(const char *Fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *Fmt, ...) {
  // Text beyond 255 characters is cut off; vsnprintf still ends it with a zero.
  char Text[256];
  va_list Args;
  va_start(Args, Fmt);
  std::vsnprintf(Text, sizeof(Text), Fmt, Args);
  va_end(Args);
  return Text;
}

}  // namespace

// Mac selects the ARP replies to report and Addr the ARP requests; IPv4 packets are not filtered
// by either.
WireLog::WireLog(const MacAddress &Mac, const Address &Addr, bool Q, Sink S)
    : OurMac(Mac), OurAddress(Addr), Quiet(Q), Log(std::move(S)) {}

void WireLog::Observe(bool FromUs, const Frame &F) {
  if (!F.Valid()) {
    return;
  }
  if (F.EtherType() == hostfw::net::kEtherTypeArp) {
    ObserveArp(FromUs, F);
    return;
  }
  if (F.EtherType() != hostfw::net::kEtherTypeIpv4) {
    return;
  }
  std::vector<uint8_t> P = F.Payload();
  if (P.size() < 20 || (P[0] >> 4) != 4) {
    return;
  }
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  size_t HeadLen = size_t(P[0] & 0xF) * 4;
  // Ethernet pads short payloads to 46 bytes, so the body must be sized from this field. An IGMPv2
  // query with a 24-byte header has Total 32 and a body of 8; counted from the padded payload it
  // would be 22 and pass for v3.
  size_t Total = LoadBe16(&P[2]);
  if (HeadLen < 20 || Total < HeadLen || Total > P.size()) {
    return;
  }
  uint16_t Fragmentation = LoadBe16(&P[6]);
  bool More = (Fragmentation & 0x2000) != 0;
  uint16_t Offset = Fragmentation & 0x1FFF;
  if (Offset != 0) {
    return;  // only first fragments carry the headers worth telling
  }
  Address Source = AddressAt(&P[12]);
  Address Destination = AddressAt(&P[16]);
  const uint8_t *Body = P.data() + HeadLen;
  size_t BodySize = Total - HeadLen;
  if (P[9] == kProtocolIgmp) {
    ObserveIgmp(FromUs, Source, Destination, Body, BodySize);
  } else if (P[9] == kProtocolIcmp) {
    ObserveIcmp(FromUs, Source, Destination, Body, BodySize, More);
  }
}

void WireLog::ObserveArp(bool FromUs, const Frame &F) {
  std::optional<hostfw::net::ArpPacket> A = hostfw::net::ParseArp(F);
  if (!A) {
    return;
  }
  std::string Sender = AddressText(A->SenderIp);
  std::string Target = AddressText(A->TargetIp);
  if (A->Operation == hostfw::net::kArpOpRequest) {
    // This must come before the plain FromUs case, which would log an announcement as a
    // resolution.
    if (FromUs && A->SenderIp == A->TargetIp) {
      Log("arp: announcing " + Sender + " at " + MacText(A->SenderMac));
    } else if (FromUs) {
      Log("arp: resolving " + Target + " (asked by " + Sender + ")");
    } else if (A->TargetIp == OurAddress) {
      Log("arp: " + Sender + " (" + MacText(A->SenderMac) + ") asks for " + Target);
    }
  } else if (A->Operation == hostfw::net::kArpOpReply) {
    if (FromUs) {
      Log("arp: answered " + Target + ": " + Sender + " is at " + MacText(A->SenderMac));
    } else if (A->TargetMac == OurMac) {
      Log("arp: resolved " + Sender + " at " + MacText(A->SenderMac));
    }
  }
}

void WireLog::ObserveIgmp(bool FromUs, const Address &Source, const Address &Destination, const uint8_t *Body,
                          size_t Size) {
  // Guards the reads of the type, the time and the group in bytes 4 to 7.
  if (Size < 8) {
    Log("igmp: short message from " + AddressText(Source));
    return;
  }
  Address Group = AddressAt(Body + 4);
  bool Zero = Group == Address{};
  std::string Who = FromUs ? "sent" : "from " + AddressText(Source);
  switch (Body[0]) {
    case 0x11: {
      // IGMPv1 queries carry 0 (10 s); longer messages are IGMPv3.
      unsigned Tenths = Body[1] == 0 ? 100 : Body[1];
      // An 8-byte query with 25 in the time byte is v2 and prints as 2.5 s.
      std::string Version = Size > 8 ? "v3 " : (Body[1] == 0 ? "v1 " : "v2 ");
      Log(Format("igmp: %s%s query %s%s, max response %u.%u s", Version.c_str(), Zero ? "general" : "group",
                 Who.c_str(), Zero ? "" : (" for " + AddressText(Group)).c_str(), Tenths / 10, Tenths % 10));
      break;
    }
    case 0x12:
    case 0x16:
      Log(Format("igmp: %s report for %s %s", Body[0] == 0x12 ? "v1" : "v2", AddressText(Group).c_str(),
                 Who.c_str()));
      break;
    case 0x17:
      Log("igmp: leave " + AddressText(Group) + " " + Who + " to " + AddressText(Destination));
      break;
    case 0x22:
      Log("igmp: v3 report " + Who);
      break;
    default:
      Log(Format("igmp: message type 0x%02x %s", Body[0], Who.c_str()));
      break;
  }
}

void WireLog::ObserveIcmp(bool FromUs, const Address &Source, const Address &Destination, const uint8_t *Body,
                          size_t Size, bool Fragmented) {
  // Quiet silences the echo lines only; ARP and IGMP are still logged.
  if (Quiet || Size < 8 || (Body[0] != 0 && Body[0] != 8)) {
    return;
  }
  bool Request = Body[0] == 8;
  if (FromUs == Request) {
    return;  // we answer requests; the other direction is not ours to tell
  }
  // The size of a first fragment says nothing about the whole message: 2000 data bytes in
  // 1500-byte packets would show as 1480 - 8 = 1472.
  std::string Data = Fragmented ? "fragmented" : std::to_string(Size - 8) + " data bytes";
  if (Request) {
    Log(Format("icmp: echo request from %s, id %u seq %u, %s", AddressText(Source).c_str(), LoadBe16(Body + 4),
               LoadBe16(Body + 6), Data.c_str()));
  } else {
    Log(Format("icmp: echo reply to %s, id %u seq %u, %s", AddressText(Destination).c_str(), LoadBe16(Body + 4),
               LoadBe16(Body + 6), Data.c_str()));
  }
}

}  // namespace ravosim
