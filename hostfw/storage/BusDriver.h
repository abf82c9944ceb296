// A simulated bus driver: connecting one of its controllers runs the
// controller's enumeration once, which typically makes child handles
// appear. It is an ordinary driver binding in the protocol database, so
// ConnectController (recursive or along a remaining path) finds it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "hostfw/Firmware.h"

namespace hostfw::storage {

class BusDriver {
 public:
  using Enumerate = std::function<EFI_STATUS(EFI_HANDLE Controller)>;

  // Installs the driver binding on a new handle; null (after a firmware
  // failure report) when that is impossible.
  static std::unique_ptr<BusDriver> Create(Firmware &Fw, std::string Name);
  ~BusDriver();  // uninstalls the binding
  BusDriver(const BusDriver &) = delete;
  BusDriver &operator=(const BusDriver &) = delete;

  // Controller is supported until Start has run Enumerate successfully
  // once; with Repeat it stays supported (a driver that starts again on
  // every connect).
  void Manage(EFI_HANDLE Controller, Enumerate Start, bool Repeat = false);
  bool Enumerated(EFI_HANDLE Controller) const;

  EFI_HANDLE DriverHandle() const { return Record.Binding.DriverBindingHandle; }
  size_t StartCalls() const { return Starts; }
  const std::string &Name() const { return DriverName; }

 private:
  BusDriver(Firmware &Fw, std::string Name) : Fw(Fw), DriverName(std::move(Name)) {}
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *Remaining);
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *Remaining);
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Children,
                                EFI_HANDLE *ChildHandles);

  // The binding leads back to the driver through the record it starts.
  struct BindingRecord {
    EFI_DRIVER_BINDING_PROTOCOL Binding;
    BusDriver *Self;
  };
  BindingRecord Record{};
  Firmware &Fw;
  std::string DriverName;
  struct Entry {
    Enumerate Start;
    bool Repeat = false;
    bool Done = false;
  };
  std::map<EFI_HANDLE, Entry> Controllers;
  size_t Starts = 0;
};

}  // namespace hostfw::storage
