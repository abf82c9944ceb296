// Internals of the simulated controller, shared by its SNP, MNP and ARP
// sources.
#pragma once

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "hostfw/TplScope.h"
#include "hostfw/net/Controller.h"

namespace hostfw::net {

inline constexpr uint32_t kSbMagic = 0x53425356;  // "VSBS"
inline constexpr uint32_t kMnpMagic = 0x504E4D56;  // "VMNP"
inline constexpr uint32_t kArpMagic = 0x50524156;  // "VARP"
inline constexpr uint32_t kSnpMagic = 0x504E5356;  // "VSNP"

// Frames waiting in the controller before the next poll takes them.
inline constexpr size_t kRxFifoLimit = 1024;
// Frames an MNP child keeps while no receive token is posted (oldest go).
inline constexpr size_t kChildQueueLimit = 256;
// Frames kept for the simple network protocol's own Receive.
inline constexpr size_t kSnpQueueLimit = 64;
// Multicast groups per MNP child.
inline constexpr size_t kMaxGroupsPerChild = 256;

struct MnpChild;
struct ArpChild;


struct ServiceBindingIf {
  EFI_SERVICE_BINDING_PROTOCOL Protocol;  // first: the interface leads back here
  uint32_t Magic;
  Controller::Impl *Owner;
};

struct SnpIf {
  EFI_SIMPLE_NETWORK_PROTOCOL Protocol;
  uint32_t Magic;
  Controller::Impl *Owner;
};

struct MnpChildIf {
  EFI_MANAGED_NETWORK_PROTOCOL Protocol;
  uint32_t Magic;
  MnpChild *Self;
};

struct ArpChildIf {
  EFI_ARP_PROTOCOL Protocol;
  uint32_t Magic;
  ArpChild *Self;
};

// A frame handed to an MNP consumer: alive from delivery until the
// consumer signals the recycle event.
struct RxBuffer {
  Controller::Impl *Owner = nullptr;
  std::vector<uint8_t> Bytes;  // untagged frame; never resized after delivery
  EFI_MANAGED_NETWORK_RECEIVE_DATA RxData{};
  EFI_EVENT Recycle = nullptr;
};

// The buffer record and its recycle event are made when the token is
// posted, so that delivery itself cannot fail.
struct PostedReceive {
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token;
  std::unique_ptr<RxBuffer> Buffer;
};

struct QueuedFrame {
  std::vector<uint8_t> Bytes;  // untagged
  bool Broadcast, Multicast, Promiscuous;
  Ticks Arrived;
};

struct MnpChild {
  MnpChildIf If{};
  Controller::Impl *Owner = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool Configured = false;
  bool Destroying = false;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config{};
  std::vector<Mac> Groups;
  std::deque<PostedReceive> Receives;
  std::deque<QueuedFrame> Received;
};

struct PendingTransmit {
  MnpChild *Child;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token;
};

struct ArpChild {
  ArpChildIf If{};
  Controller::Impl *Owner = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool Configured = false;
  bool Destroying = false;
  Ipv4 Station{};
  Ticks EntryTimeout = 0;
  Ticks RetryTimeout = 0;
  UINT32 RetryCount = 0;
};

struct ArpWaiter {
  ArpChild *Child;
  EFI_EVENT Event;  // null: nobody is told, the cache is filled
  VOID *HwAddress;
};

struct ArpResolution {
  Ipv4 Target{};
  Ipv4 Sender{};
  Mac SenderMac{};
  std::vector<ArpWaiter> Waiters;
  UINT32 RetriesLeft = 0;
  Ticks RetryTimeout = 0;
  Ticks EntryTimeout = 0;
  Ticks NextTry = 0;
};

struct ArpEntry {
  Mac Hw{};
  bool Deny = false;
  bool DenyByHw = false;  // a deny entry keyed by hardware address
  Ticks Expires = 0;  // 0: static
};

struct Controller::Impl {
  Firmware &Fw;
  EFI_BOOT_SERVICES *Bs;
  Segment *Seg;
  Controller *Outer = nullptr;
  ControllerOptions Opts;
  EFI_HANDLE Nic = nullptr;
  EFI_HANDLE Service = nullptr;
  EFI_DPC_PROTOCOL *Dpc = nullptr;
  int HookId = 0;
  std::unique_ptr<Waker> Wake;
  bool InPoll = false;

  // Simple network.
  SnpIf Snp{};
  EFI_SIMPLE_NETWORK_MODE Mode{};
  EFI_NETWORK_STATISTICS Stats{};
  bool SnpInstalled = false;
  bool SnpRawReceive = false;  // someone uses SNP Receive directly
  std::deque<std::vector<uint8_t>> SnpQueue;
  std::deque<VOID *> SnpTxDone;

  // Managed network.
  ServiceBindingIf MnpSb{};
  bool MnpInstalled = false;
  std::list<std::unique_ptr<MnpChild>> MnpChildren;
  std::deque<PendingTransmit> TxQueue;
  std::deque<std::vector<uint8_t>> RxFifo;
  std::map<RxBuffer *, std::unique_ptr<RxBuffer>> Delivered;

  // ARP.
  ServiceBindingIf ArpSb{};
  bool ArpInstalled = false;
  std::list<std::unique_ptr<ArpChild>> ArpChildren;
  std::map<uint32_t, ArpEntry> ArpCache;  // by software address (wire order packed)
  std::list<ArpResolution> Resolutions;
  uint64_t ArpRequests = 0;

  uint64_t Sent = 0;
  uint64_t Received = 0;
  uint64_t Dropped = 0;

  Impl(Firmware &F, Segment *S, const ControllerOptions &O) : Fw(F), Bs(F.BootServices()), Seg(S), Opts(O) {}

  Mac Station() const {
    Mac M;
    std::copy(Mode.CurrentAddress.Addr, Mode.CurrentAddress.Addr + 6, M.begin());
    return M;
  }
  bool LinkUp() const { return Mode.MediaPresent && Mode.State == EfiSimpleNetworkInitialized; }

  // Controller.cpp
  void InitSnp();
  bool Poll();  // one round of background work; true when something was done
  void BackgroundPoll();
  void ArmWake();
  void SendFrame(std::vector<uint8_t> Bytes, bool Tag);  // pads, tags, counts
  void DispatchFrame(std::vector<uint8_t> Bytes);
  void DispatchDpcs();
  void SignalAtNotify(EFI_EVENT Event);
  void Teardown();

  // Mnp.cpp
  void InitMnp();
  void MnpDeliver(const std::vector<uint8_t> &Bytes);
  bool MnpCompleteTransmits();
  void MnpResetChild(MnpChild *C, EFI_STATUS TokenStatus);
  bool MnpServeChild(MnpChild *C);
  void MnpFreeAllBuffers();
  bool MnpWantsPromiscuous() const;
  EFI_STATUS MnpDestroy(MnpChild *C);

  // Arp.cpp
  void InitArp();
  void ArpReceive(const Frame &F);
  bool ArpTick();
  Ticks ArpNextDeadline() const;
  void ArpCancelChild(ArpChild *C);
  bool ArpIsStation(const Ipv4 &Address) const;
  EFI_STATUS ArpDestroy(ArpChild *C);
};

inline uint32_t Key(const Ipv4 &A) { return uint32_t(A[0]) << 24 | uint32_t(A[1]) << 16 | uint32_t(A[2]) << 8 | A[3]; }

}  // namespace hostfw::net
