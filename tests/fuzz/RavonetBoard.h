// Ravonet on a fresh board for one input: the platform's HII services, one
// segment and the driver loaded and started; the target adds controllers,
// peers and children. Shutdown() unloads the driver (which stops every
// service and destroys the children left), releases the simulated network
// in the order the simulator needs and checks that the input leaked
// nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "hostfw/hii/PlatformHii.h"
#include "hostfw/net/Controller.h"
#include "hostfw/net/Peer.h"
#include "hostfw/net/Segment.h"
#include "ravonet/Ip4Driver.h"
#include "ravonet/Ip4Service.h"
#include "tests/fuzz/FuzzBoard.h"
#include "uefi/Ip4.h"

namespace fuzz {

class RavonetBoard {
 public:
  explicit RavonetBoard(const char *Target) : Target(Target) {
    Fw = PowerOn(Target);
    Hii = std::make_unique<hostfw::PlatformHii>(*Fw);
    Seg = std::make_unique<hostfw::net::Segment>(*Fw, Target);
    hostfw::ImageDesc Desc;
    Desc.Name = "Ravonet";
    Desc.Entry = DriverEntry;
    Desc.Driver = true;
    Fw->RegisterImage(Desc);
    if (Fw->LoadImageByName("Ravonet", &Image) != EFI_SUCCESS ||
        BS()->StartImage(Image, nullptr, nullptr) != EFI_SUCCESS) {
      Finding(Target, "the driver does not start");
    }
  }
  ~RavonetBoard() { Shutdown(); }
  RavonetBoard(const RavonetBoard &) = delete;
  RavonetBoard &operator=(const RavonetBoard &) = delete;

  EFI_BOOT_SERVICES *BS() { return Fw->BootServices(); }
  EFI_RUNTIME_SERVICES *RT() { return Fw->RuntimeServices(); }

  hostfw::net::Controller *AddController(const hostfw::net::Mac &Address) {
    Nics.push_back(hostfw::net::MakeController(*Fw, *Seg, Address));
    if (Nics.back() == nullptr) {
      Finding(Target, "no controller");
    }
    return Nics.back().get();
  }

  EFI_STATUS Connect(hostfw::net::Controller *Nic) {
    EFI_HANDLE Drivers[] = {Image, nullptr};
    return BS()->ConnectController(Nic->Handle(), Drivers, nullptr, FALSE);
  }

  // The service the driver started on Nic; null when there is none.
  Ip4Service *ServiceOf(hostfw::net::Controller *Nic) {
    EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
    if (BS()->HandleProtocol(Nic->Handle(), &gEfiIp4ServiceBindingProtocolGuid,
                             reinterpret_cast<VOID **>(&Binding)) != EFI_SUCCESS) {
      return nullptr;
    }
    return IP4_SERVICE_FROM_BINDING(Binding);
  }

  hostfw::net::Peer *AddPeer(const hostfw::net::Mac &Address, const hostfw::net::Ipv4 &Ip) {
    Peers.push_back(std::make_unique<hostfw::net::Peer>(*Seg, Address, Ip));
    return Peers.back().get();
  }

  // Ends the input: the driver goes (stopping its services), then the
  // network and the HII services; the board must then hold nothing.
  void Shutdown() {
    if (Fw == nullptr) {
      return;
    }
    if (Image != nullptr && BS()->UnloadImage(Image) != EFI_SUCCESS) {
      Finding(Target, "the driver does not unload");
    }
    Image = nullptr;
    Fw->Advance(std::chrono::milliseconds(1));  // what the stop queued
    if (AfterUnload) {
      AfterUnload();
    }
    Peers.clear();
    Nics.clear();
    Seg.reset();
    Hii.reset();
    CheckNoLeaks(*Fw, Target);
    Fw.reset();
  }

  const char *Target;
  std::unique_ptr<hostfw::Firmware> Fw;
  std::unique_ptr<hostfw::PlatformHii> Hii;
  std::unique_ptr<hostfw::net::Segment> Seg;
  std::vector<std::unique_ptr<hostfw::net::Controller>> Nics;
  std::vector<std::unique_ptr<hostfw::net::Peer>> Peers;
  EFI_HANDLE Image = nullptr;
  // Releases what the target added that must go after the driver and
  // before the controllers (the network stack's image).
  std::function<void()> AfterUnload;
};

}  // namespace fuzz
