// What the client sent, as RecordingIo.cpp records it in place of UDP4.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "tests/dhcp4/Dhcp4Packets.h"

namespace dhcp4test {

struct SentMessage {
  bool Lease = false;  // from the socket on the leased address
  uint32_t From = 0;   // that socket's address
  uint32_t To = 0;
  uint16_t Port = 0;
  uint64_t At = 0;  // virtual time, 100 ns
  Bytes Image;  // an EFI_DHCP4_PACKET image, Size = its length

  EFI_DHCP4_PACKET *Packet() { return reinterpret_cast<EFI_DHCP4_PACKET *>(Image.data()); }
};

struct RecordingIo {
  static RecordingIo *Current;
  std::function<uint64_t()> Now;
  std::vector<SentMessage> Sent;
  EFI_STATUS ConfigureResult = EFI_SUCCESS;
};

}  // namespace dhcp4test
