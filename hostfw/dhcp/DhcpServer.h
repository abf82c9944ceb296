// A scripted DHCP server on a virtual segment: answers DISCOVER with an
// OFFER and REQUEST with an ACK, with the options a test chooses (no
// router, DNS options of any length or more than one), or stays silent.
// A hostile one reshapes its answers byte by byte before they leave.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "hostfw/dhcp/DhcpWire.h"
#include "hostfw/net/Peer.h"

namespace hostfw::dhcp {

struct ServerScript {
  Ipv4 Offered = {192, 168, 10, 50};
  Ipv4 SubnetMask = {255, 255, 255, 0};
  std::optional<Ipv4> Router = Ipv4{192, 168, 10, 1};
  // Each entry becomes one DNS option, bytes as given (any length).
  std::vector<std::vector<uint8_t>> DnsOptions = {{192, 168, 10, 8}};
  uint32_t LeaseSeconds = 3600;
  bool Silent = false;  // receives, never answers
  bool Nak = false;     // answers REQUEST with a NAK
  bool HoldAck = false;  // keeps the answer to a REQUEST until ReleaseAck
  // Edits each answer (the BOOTP message, padded, of message type Type)
  // just before it is sent.
  std::function<void(uint8_t Type, std::vector<uint8_t> &Message)> Shape;
};

class DhcpServer {
 public:
  // The server at Ip (its server identifier) with Mac on Seg.
  DhcpServer(net::Segment &Seg, const Mac &Address, const Ipv4 &Ip, ServerScript Script = {});
  ServerScript &Script() { return Script_; }
  net::Peer &Host() { return Host_; }
  uint64_t Discovers() const { return DiscoversSeen; }
  uint64_t Requests() const { return RequestsSeen; }
  // Sends the answer kept back under HoldAck; false when none is held.
  bool ReleaseAck();
  // The parameter request list of the last DISCOVER.
  const std::vector<uint8_t> &ParameterList() const { return LastParameters; }

 private:
  void OnFrame(const net::Frame &F);
  void Answer(const ParsedMessage &M, uint8_t Type);

  net::Peer Host_;
  Ipv4 Ip_;
  ServerScript Script_;
  uint64_t DiscoversSeen = 0;
  uint64_t RequestsSeen = 0;
  std::vector<uint8_t> LastParameters;
  std::optional<ParsedMessage> Held;
};

}  // namespace hostfw::dhcp
