// A simulated network controller: a handle with a device path
// (PciRoot/Pci/MAC, optionally a VLAN node) and the simple network protocol
// (SNP), attached to a virtual segment, with the managed network (MNP) and
// ARP service bindings on top.
//
// The controller simulates the SNP only. The MNP and ARP services are the
// product's own (netdrv/LinkService.h), started over that SNP as the
// platform network drivers start over a firmware's: every call goes
// through the boot services of the Firmware, protocol functions raise to
// TPL_CALLBACK (so a caller at TPL_NOTIFY is reported as a TPL inversion),
// and the SNP is polled from the services' TPL_CALLBACK timer or at once
// from MNP Poll, after which the deferred procedures are dispatched.
//
// A controller must be destroyed before its Firmware and its Segment.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "hostfw/net/Segment.h"
#include "uefi/Arp.h"
#include "uefi/ManagedNetwork.h"
#include "uefi/SimpleNetwork.h"

struct LinkService;

namespace hostfw::net {

struct ControllerOptions {
  Mac Address = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  uint32_t MaxPacketSize = 1500;  // payload bytes after the media header
  // Non-zero: the NIC handle carries only the simple network protocol and
  // the services live on a child handle whose path ends in a VLAN node;
  // their frames carry this 802.1Q tag.
  uint16_t VlanId = 0;
  bool Snp = true;
  bool Mnp = true;
  bool Arp = true;
  bool MediaPresent = true;
  uint8_t PciDevice = 1;
  uint8_t PciFunction = 0;
  std::string Name = "nic";
};

class Controller final : public Port {
 public:
  // Builds the handles and installs the protocols; on failure nothing is
  // left installed and *Out stays empty.
  [[nodiscard]] static EFI_STATUS Create(Firmware &Fw, Segment *Seg, const ControllerOptions &Opts,
                                         std::unique_ptr<Controller> *Out);
  ~Controller() override;

  // The handle a network driver binds to: it carries the MNP and ARP
  // service bindings (the VLAN child when VlanId is set).
  EFI_HANDLE Handle() const;
  // The handle with the simple network protocol (the same without VLAN).
  EFI_HANDLE NicHandle() const;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp() const;
  // Null when the controller has no such service.
  EFI_SERVICE_BINDING_PROTOCOL *MnpServiceBinding() const;
  EFI_SERVICE_BINDING_PROTOCOL *ArpServiceBinding() const;
  // The services' record (null without services), for their own tests.
  LinkService *Link() const;
  const ControllerOptions &Options() const;
  Mac Address() const;  // current station address

  void SetMediaPresent(bool Present);
  bool MediaPresent() const;
  void SetMaxPacketSize(uint32_t Size);

  // Service state, for tests.
  size_t MnpChildCount() const;
  size_t ArpChildCount() const;
  size_t OutstandingRxBuffers() const;  // delivered receive data not yet recycled
  size_t PendingTransmits() const;
  size_t PendingReceives() const;  // posted receive tokens of all children
  uint64_t FramesSent() const;  // put on the wire
  uint64_t FramesReceived() const;  // taken from the wire by the NIC's address filter
  uint64_t FramesDropped() const;  // arrived but refused by the NIC (address, no medium)
  // Taken from the SNP by the link service and dropped: no free buffer in
  // its receive pool, or for another reason (runt, oversize, other VLAN,
  // no taker, a child's queue limit).
  uint64_t LinkPoolDrops() const;
  uint64_t LinkOtherDrops() const;
  std::optional<Mac> ArpCacheLookup(const Ipv4 &Address);  // resolved, unexpired entries
  size_t PendingArpResolutions() const;
  uint64_t ArpRequestsSent() const;

  // As if the MNP and ARP drivers were stopped: every child is destroyed
  // (which stops the drivers above through the protocol database) and the
  // service bindings are uninstalled.
  [[nodiscard]] EFI_STATUS RemoveServices();

  // Polls the SNP once now, as MNP Poll does.
  void PollNow();

  void Deliver(const Frame &F) override;
  std::string PortName() const override;

  struct Impl;

 private:
  Controller();
  std::unique_ptr<Impl> P;
};

// One-call helper for tests: a controller on Seg with the given address,
// MTU and VLAN, with or without its MNP and ARP services. Reports a
// firmware failure and returns null when it cannot be built.
std::unique_ptr<Controller> MakeController(Firmware &Fw, Segment &Seg, const Mac &Address,
                                           uint32_t MaxPacketSize = 1500, uint16_t VlanId = 0,
                                           bool Services = true);

}  // namespace hostfw::net
