// The state behind a simulated controller: its simple network interface
// and mode, the frames queued for Receive and those GetStatus gives back,
// the product's link service above it, and its counters.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "hostfw/TplScope.h"
#include "hostfw/net/Controller.h"
#include "netdrv/LinkService.h"

namespace hostfw::net {

inline constexpr uint32_t kSnpMagic = 0x504E5356;  // "VSNP"

// Frames the NIC keeps for the simple network protocol's Receive until the
// driver polls (the oldest go beyond it).
inline constexpr size_t kSnpQueueLimit = 1024;

struct SnpIf {
  EFI_SIMPLE_NETWORK_PROTOCOL Protocol;
  uint32_t Magic;
  Controller::Impl *Owner;
};

struct Controller::Impl {
  Firmware &Fw;
  EFI_BOOT_SERVICES *Bs;
  Segment *Seg;
  Controller *Outer = nullptr;
  ControllerOptions Opts;
  EFI_HANDLE Nic = nullptr;
  EFI_HANDLE Service = nullptr;

  // Simple network.
  SnpIf Snp{};
  EFI_SIMPLE_NETWORK_MODE Mode{};
  EFI_NETWORK_STATISTICS Stats{};
  bool SnpInstalled = false;
  bool SnpRawReceive = false;  // someone uses SNP Receive directly
  std::deque<std::vector<uint8_t>> SnpQueue;
  std::deque<VOID *> SnpTxDone;

  // The managed network and ARP services: the product's, over the SNP.
  LinkService *Link = nullptr;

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

  void InitSnp();
  void SendFrame(std::vector<uint8_t> Bytes);  // pads, counts
  void DispatchFrame(std::vector<uint8_t> Bytes);
  void Teardown();
};

}  // namespace hostfw::net
