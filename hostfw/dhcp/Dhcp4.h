// The DHCP4 service of a simulated controller: EFI_DHCP4_SERVICE_BINDING
// on the controller's handle and EFI_DHCP4_PROTOCOL on each child. A
// started child speaks DHCP (DISCOVER, OFFER, REQUEST, ACK) over its own
// MNP child of the controller, so it works against a scripted server on
// the virtual segment and against a real one behind a bridge.
//
// Supported: GetModeData, Configure, Start (with an event, or blocking
// without one), Stop, Parse. RenewRebind, Release, Build and
// TransmitReceive report EFI_UNSUPPORTED; leases are never renewed.
// Protocol functions raise to TPL_CALLBACK; the exchange runs from events
// at TPL_CALLBACK and signals the completion event from there.
//
// Timeouts and tries come from the child's configuration; zero counts take
// 4 discover tries (4, 8, 16, 32 s) and 3 request tries (4, 8, 16 s).
//
// The service must be removed (destroyed) before its controller; it does
// not follow RemoveServices of the controller.
#pragma once

#include <cstdint>
#include <memory>

#include "hostfw/Firmware.h"
#include "hostfw/net/Controller.h"
#include "uefi/Dhcp4.h"

namespace hostfw::dhcp {

class Dhcp4Service {
 public:
  // Installs the service binding on Nic.Handle(); protocol notifications
  // for it fire as on a board. On failure nothing is installed.
  [[nodiscard]] static EFI_STATUS Install(Firmware &Fw, net::Controller &Nic, std::unique_ptr<Dhcp4Service> *Out);
  // Destroys every child (drivers holding one by driver are stopped) and
  // uninstalls the service binding.
  ~Dhcp4Service();
  Dhcp4Service(const Dhcp4Service &) = delete;
  Dhcp4Service &operator=(const Dhcp4Service &) = delete;

  EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding();
  size_t ChildCount() const;
  uint64_t DiscoversSent() const;
  uint64_t RequestsSent() const;

  struct Impl;

 private:
  Dhcp4Service();
  std::unique_ptr<Impl> P;
};

}  // namespace hostfw::dhcp
