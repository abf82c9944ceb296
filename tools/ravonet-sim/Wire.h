// What the tool reads itself: a readable account of the frames on the
// link (ARP, IGMP, ICMP echo) for the event log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hostfw/net/Frame.h"
#include "tools/ravonet-sim/Options.h"

namespace ravosim {

inline constexpr size_t kUdpHeaderSize = 8;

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
