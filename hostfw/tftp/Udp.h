// UDP/IPv4 datagram parsing shared by the MTFTP4 service and the scripted
// server. Lengths are checked in header order before any field is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostfw/net/Frame.h"

namespace hostfw::tftp {

struct UdpDatagram {
  net::Ipv4 Source{};
  net::Ipv4 Destination{};
  uint16_t SourcePort = 0;
  uint16_t DestinationPort = 0;
  std::vector<uint8_t> Data;
};

// The UDP datagram in an IPv4 packet (no media header); none when it is
// not one, is malformed or is a fragment (nobody here reassembles).
std::optional<UdpDatagram> ParseIpv4Udp(const uint8_t *Packet, size_t Length);

inline uint16_t Get16(const std::vector<uint8_t> &Bytes, size_t At) {
  return static_cast<uint16_t>((Bytes[At] << 8) | Bytes[At + 1]);
}
inline void Put16(std::vector<uint8_t> &Bytes, uint16_t Value) {
  Bytes.push_back(static_cast<uint8_t>(Value >> 8));
  Bytes.push_back(static_cast<uint8_t>(Value));
}
inline void PutString(std::vector<uint8_t> &Bytes, const std::string &Text) {
  Bytes.insert(Bytes.end(), Text.begin(), Text.end());
  Bytes.push_back(0);
}

// TFTP packets (RFC 1350 and the option extension).
std::vector<uint8_t> TftpAck(uint16_t Block);
std::vector<uint8_t> TftpError(uint16_t Code, const std::string &Message);

}  // namespace hostfw::tftp
