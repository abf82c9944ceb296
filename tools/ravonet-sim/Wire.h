// What the tool reads and writes itself: UDP datagrams with their
// checksum, and a readable account of the frames on the link (ARP, IGMP,
// ICMP echo) for the event log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hostfw/net/Frame.h"
#include "tools/ravonet-sim/Options.h"

namespace ravosim {

inline constexpr size_t kUdpHeaderSize = 8;
inline constexpr uint8_t kProtocolUdp = 17;

struct UdpDatagram {
  uint16_t SourcePort = 0;
  uint16_t DestinationPort = 0;
  std::vector<uint8_t> Payload;
};

// Why a received UDP datagram is refused; the text names the drop reason.
enum class UdpError { None, Short, BadLength, BadChecksum };
const char *UdpErrorText(UdpError Error);

// Parses the UDP datagram Data (the IPv4 payload) sent from Source to
// Destination. A zero checksum means the sender did not compute one.
UdpError ParseUdp(const Address &Source, const Address &Destination, const std::vector<uint8_t> &Data,
                  UdpDatagram *Out);
// Header, payload and checksum (never zero on the wire: 0 becomes 0xFFFF).
std::vector<uint8_t> BuildUdp(const Address &Source, const Address &Destination, uint16_t SourcePort,
                              uint16_t DestinationPort, const std::vector<uint8_t> &Payload);

// Turns frames seen on the link into log lines. Frames sent by the
// simulated controller are FromUs.
class WireLog {
 public:
  using Sink = std::function<void(const std::string &Line)>;
  WireLog(const MacAddress &OurMac, const Address &OurAddress, bool Quiet, Sink Log);
  void Observe(bool FromUs, const hostfw::net::Frame &F);
  // The station address once the driver's configuration has brought one.
  void SetAddress(const Address &A) { OurAddress = A; }

 private:
  void ObserveArp(bool FromUs, const hostfw::net::Frame &F);
  void ObserveIgmp(bool FromUs, const Address &Source, const Address &Destination, const uint8_t *Body, size_t Size);
  void ObserveIcmp(bool FromUs, const Address &Source, const Address &Destination, const uint8_t *Body, size_t Size,
                   bool Fragmented);

  MacAddress OurMac;
  Address OurAddress;
  bool Quiet;
  Sink Log;
};

}  // namespace ravosim
