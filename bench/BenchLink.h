// A minimal link for datapath benchmarks: a controller handle with a MAC
// device path and managed-network and ARP service bindings. A transmit
// completes at once (nothing is copied or kept); a receive completes with
// the next prebuilt frame the benchmark offered, at once when one is
// waiting. ARP answers every request at once with one fixed address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "uefi/Arp.h"
#include "uefi/ManagedNetwork.h"

namespace bench {

// One received frame (its IPv4 datagram; the media header is implied),
// given to a receive and returned by its recycle event.
struct LinkFrame {
  std::vector<uint8_t> Bytes;
  EFI_MANAGED_NETWORK_RECEIVE_DATA RxData{};
  bool Out = false;  // with the consumer, not yet recycled
};

class Link {
 public:
  Link(const uint8_t (&Station)[6], const uint8_t (&Peer)[6], uint32_t Mtu);
  ~Link();
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;

  // Installs the controller handle; EFI_SUCCESS or the first failure.
  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs);
  // Uninstalls it again (every child destroyed first).
  void Uninstall();
  EFI_HANDLE Controller() const { return Handle; }

  // A frame carrying Datagram; created once, offered many times. Its
  // recycle event is created here.
  LinkFrame *MakeFrame(std::vector<uint8_t> Datagram);
  // Frames for the next receives, in order.
  void Offer(LinkFrame *Frame);

  uint64_t FramesSent() const { return Sent; }
  uint64_t BytesSent() const { return SentBytes; }
  uint64_t FramesOut() const;  // received frames not yet recycled
  // Inspects every transmitted frame before it completes (a self-check).
  void (*OnTransmit)(const EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData, void *Arg) = nullptr;
  void *OnTransmitArg = nullptr;

  struct MnpChild;
  struct ArpChild;

 private:
  friend struct LinkOps;
  void Deliver();

  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_HANDLE Handle = nullptr;
  uint8_t StationMac[6];
  uint8_t PeerMac[6];
  uint32_t Mtu;
  std::vector<uint8_t> Path;
  struct Binding {
    EFI_SERVICE_BINDING_PROTOCOL Protocol;  // first: found from This
    Link *Owner;
  };
  Binding MnpBinding;
  Binding ArpBinding;
  std::vector<MnpChild *> MnpChildren;
  std::vector<ArpChild *> ArpChildren;
  std::deque<LinkFrame *> Waiting;  // offered, not yet given to a receive
  std::deque<EFI_MANAGED_NETWORK_COMPLETION_TOKEN *> Receives;
  std::vector<LinkFrame *> Frames;
  uint64_t Sent = 0;
  uint64_t SentBytes = 0;
};

}  // namespace bench
