// The device-path to-text and from-text protocols of the simulator, over
// the product's own text-form code (runtime/DevicePathText).
#pragma once

#include <memory>

#include "uefi/DevicePathProtocols.h"

namespace hostfw {

class Firmware;

class DevicePathTextProtocols {
 public:
  // Installs both protocols on a new handle of Fw; points the runtime
  // library at Fw's tables, since the conversions allocate from its pool.
  explicit DevicePathTextProtocols(Firmware &Fw);
  ~DevicePathTextProtocols();
  DevicePathTextProtocols(const DevicePathTextProtocols &) = delete;
  DevicePathTextProtocols &operator=(const DevicePathTextProtocols &) = delete;

  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText() { return &ToTextProtocol; }
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText() { return &FromTextProtocol; }

 private:
  Firmware &Fw;
  EFI_HANDLE Handle = nullptr;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL ToTextProtocol{};
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL FromTextProtocol{};
};

}  // namespace hostfw
