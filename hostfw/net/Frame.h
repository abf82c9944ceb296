// Ethernet, ARP and minimal IPv4 framing for the simulated network and its
// tests. Addresses are byte arrays in wire order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hostfw::net {

using Mac = std::array<uint8_t, 6>;
using Ipv4 = std::array<uint8_t, 4>;

inline constexpr Mac kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr Mac kZeroMac = {};

inline constexpr uint16_t kEtherTypeIpv4 = 0x0800;
inline constexpr uint16_t kEtherTypeArp = 0x0806;
inline constexpr uint16_t kEtherTypeVlan = 0x8100;
// Local experimental EtherType: payloads that no dissector parses.
inline constexpr uint16_t kEtherTypeExperimental = 0x88B5;

inline constexpr size_t kEthernetHeaderSize = 14;
inline constexpr size_t kVlanTagSize = 4;
// Shortest frame on the wire without the frame check sequence; shorter
// frames are padded with zeros by the sender.
inline constexpr size_t kMinFrameSize = 60;
inline constexpr size_t kArpPacketSize = 28;

inline constexpr uint16_t kArpOpRequest = 1;
inline constexpr uint16_t kArpOpReply = 2;

// One frame as it travels on the wire (no preamble, no FCS).
struct Frame {
  std::vector<uint8_t> Bytes;

  bool Valid() const { return Bytes.size() >= kEthernetHeaderSize; }
  Mac Destination() const;
  Mac Source() const;
  bool Tagged() const;  // carries an 802.1Q tag
  uint16_t VlanId() const;  // 0 when untagged
  uint16_t EtherType() const;  // after the tag, if any
  size_t HeaderSize() const { return Tagged() ? kEthernetHeaderSize + kVlanTagSize : kEthernetHeaderSize; }
  std::vector<uint8_t> Payload() const;  // padding included
  bool IsBroadcast() const { return Destination() == kBroadcastMac; }
  bool IsMulticast() const { return !IsBroadcast() && (Bytes[0] & 1) != 0; }
};

struct ArpPacket {
  uint16_t Operation = kArpOpRequest;
  Mac SenderMac{};
  Ipv4 SenderIp{};
  Mac TargetMac{};
  Ipv4 TargetIp{};
};

// Ethernet frame with an optional 802.1Q tag (VlanId 0: untagged), padded
// to the minimum frame size.
std::vector<uint8_t> BuildEthernet(const Mac &Destination, const Mac &Source, uint16_t EtherType,
                                   const std::vector<uint8_t> &Payload, uint16_t VlanId = 0);
// Inserts an 802.1Q tag after the two addresses.
std::vector<uint8_t> InsertVlanTag(const std::vector<uint8_t> &Bytes, uint16_t VlanId);
// Removes the tag; the frame must be tagged.
std::vector<uint8_t> StripVlanTag(const std::vector<uint8_t> &Bytes);

std::vector<uint8_t> BuildArp(const ArpPacket &Packet);  // the 28-byte ARP body
// The ARP body of an Ethernet/IPv4 ARP frame; none when the frame is not
// one or is malformed.
std::optional<ArpPacket> ParseArp(const Frame &F);

// A well-formed IPv4 datagram carrying UDP (checksums filled in).
std::vector<uint8_t> BuildIpv4Udp(const Ipv4 &Source, const Ipv4 &Destination, uint16_t SourcePort,
                                  uint16_t DestinationPort, const std::vector<uint8_t> &Data, uint8_t Ttl = 64);
uint16_t InternetChecksum(const uint8_t *Data, size_t Size, uint32_t Initial = 0);

// 01-00-5E plus the low 23 bits of the group.
Mac MulticastMacOf(const Ipv4 &Group);

Ipv4 ParseIpv4(const std::string &Dotted);  // all zero when malformed
std::string Ipv4Text(const Ipv4 &Address);
std::string MacText(const Mac &Address);  // aa:bb:cc:dd:ee:ff
std::optional<Mac> ParseMac(const std::string &Text);

}  // namespace hostfw::net
