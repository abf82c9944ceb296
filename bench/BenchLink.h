// A minimal link for datapath benchmarks: a controller handle with a MAC
// device path and managed-network and ARP service bindings. A transmit
// completes at once (nothing is copied or kept); a receive completes with
// the next prebuilt frame the benchmark offered, at once when one is
// waiting. ARP answers every request at once with one fixed address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "uefi/Arp.h"
#include "uefi/ManagedNetwork.h"

namespace bench {

// A queue of at most N (a power of two) pointers in a fixed array, as a
// link driver keeps its descriptors: the stand-in costs what a link costs,
// not what a container library does.
template <typename T, size_t N>
class Ring {
  static_assert((N & (N - 1)) == 0);

 public:
  bool Empty() const { return Count == 0; }
  bool Full() const { return Count == N; }
  size_t Size() const { return Count; }
  void PushBack(T Item) { Items[(Head + Count++) & (N - 1)] = Item; }
  T PopFront() {
    T Item = Items[Head];
    Head = (Head + 1) & (N - 1);
    Count--;
    return Item;
  }
  bool Contains(T Item) const {
    for (size_t Index = 0; Index < Count; Index++) {
      if (Items[(Head + Index) & (N - 1)] == Item) {
        return true;
      }
    }
    return false;
  }

 private:
  T Items[N] = {};
  size_t Head = 0;
  size_t Count = 0;
};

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
  // Frames for the next receives, in order; false when 64 already wait.
  bool Offer(LinkFrame *Frame);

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
  Ring<LinkFrame *, 64> Waiting;  // offered, not yet given to a receive
  Ring<EFI_MANAGED_NETWORK_COMPLETION_TOKEN *, 16> Receives;
  std::vector<LinkFrame *> Frames;
  uint64_t Sent = 0;
  uint64_t SentBytes = 0;
};

}  // namespace bench
