// DHCP messages on the wire for the scripted server: building, parsing,
// and the UDP datagram inside an IPv4 packet.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "hostfw/net/Frame.h"

namespace hostfw::dhcp {

using net::Ipv4;
using net::Mac;

inline constexpr uint16_t kServerPort = 67;
inline constexpr uint16_t kClientPort = 68;
inline constexpr uint8_t kBootRequest = 1;
inline constexpr uint8_t kBootReply = 2;
inline constexpr size_t kBootpHeaderSize = 236;
inline constexpr uint8_t kMagic[4] = {99, 130, 83, 99};

inline constexpr uint8_t kOptionSubnetMask = 1;
inline constexpr uint8_t kOptionRouter = 3;
inline constexpr uint8_t kOptionDns = 6;
inline constexpr uint8_t kOptionRequestedAddress = 50;
inline constexpr uint8_t kOptionLeaseTime = 51;
inline constexpr uint8_t kOptionMessageType = 53;
inline constexpr uint8_t kOptionServerId = 54;
inline constexpr uint8_t kOptionParameterList = 55;

inline constexpr uint8_t kDhcpDiscover = 1;
inline constexpr uint8_t kDhcpOffer = 2;
inline constexpr uint8_t kDhcpRequest = 3;
inline constexpr uint8_t kDhcpAck = 5;
inline constexpr uint8_t kDhcpNak = 6;

class MessageBuilder {
 public:
  MessageBuilder(uint8_t Op, uint32_t Xid, const Mac &ClientMac);
  void SetBroadcastFlag();
  void SetYourAddress(const Ipv4 &Address);
  void SetServerAddress(const Ipv4 &Address);
  void Option(uint8_t Code, const std::vector<uint8_t> &Data);
  std::vector<uint8_t> Finish();  // appends the end option

 private:
  std::vector<uint8_t> Bytes;
};

struct ParsedOption {
  uint8_t Code;
  std::vector<uint8_t> Data;
};

struct ParsedMessage {
  uint8_t Op = 0;
  uint32_t Xid = 0;
  bool Broadcast = false;
  Ipv4 YourAddress{};
  Mac ClientMac{};
  uint8_t Type = 0;
  std::optional<Ipv4> ServerId;
  std::optional<Ipv4> RequestedAddress;
  std::optional<Ipv4> SubnetMask;
  std::optional<Ipv4> Router;
  std::optional<uint32_t> LeaseTime;
  std::vector<ParsedOption> Options;  // in order, pads left out
};

// Null when the message is short, has no magic or its options overrun.
std::optional<ParsedMessage> ParseMessage(const std::vector<uint8_t> &Message);

// The payload of a UDP datagram from SourcePort to DestinationPort inside
// an IPv4 packet (trailing link padding allowed); false for anything else.
bool UdpPayload(const std::vector<uint8_t> &Packet, uint16_t SourcePort, uint16_t DestinationPort,
                std::vector<uint8_t> *Payload, Ipv4 *Source);

}  // namespace hostfw::dhcp
