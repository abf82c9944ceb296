// A network boot device: a NIC handle (PciRoot/Pci/MAC path) with
// EFI_LOAD_FILE_PROTOCOL, which answers with the bytes of File (size query
// with EFI_BUFFER_TOO_SMALL, then the copy), and optionally
// EFI_PXE_BASE_CODE_PROTOCOL, of which only Stop does anything.
//
// "Started by someone else": while StartedElsewhere is set, LoadFile
// answers EFI_ALREADY_STARTED; the base code's Stop clears it unless
// StopIgnored (a base code that stays started).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "hostfw/Firmware.h"
#include "uefi/DevicePathProtocols.h"
#include "uefi/LoadFile.h"
#include "uefi/PxeBaseCode.h"

namespace hostfw::storage {

struct NetBootOptions {
  DevicePathBuilder Path = DevicePathBuilder().Acpi(0x0A0341D0, 0).Pci(1, 0).Mac({0x02, 0, 0, 0, 0, 0x42});
  std::vector<uint8_t> File;
  bool Pxe = true;  // also install the PXE base code protocol
  bool LoadFile = true;
};

class NetBootDevice {
 public:
  static std::unique_ptr<NetBootDevice> Create(Firmware &Fw, NetBootOptions Opts = NetBootOptions());
  ~NetBootDevice();
  NetBootDevice(const NetBootDevice &) = delete;
  NetBootDevice &operator=(const NetBootDevice &) = delete;

  EFI_HANDLE Handle() const { return Owner; }
  const std::vector<uint8_t> &Path() const { return PathBytes; }

  // Behaviour, changeable at any time.
  std::vector<uint8_t> File;
  bool StartedElsewhere = false;
  bool StopIgnored = false;
  EFI_STATUS StopStatus = EFI_SUCCESS;
  // 1-based LoadFile call numbers that answer EFI_ALREADY_STARTED anyway.
  std::set<unsigned> AlreadyStartedCalls;
  // Non-success: the call with a buffer fails so (the size query still works).
  EFI_STATUS FailTransfer = EFI_SUCCESS;

  // What was asked.
  unsigned LoadFileCalls = 0;
  unsigned StopCalls = 0;
  std::vector<BOOLEAN> BootPolicies;
  std::vector<std::vector<uint8_t>> FilePaths;  // each call's path, with its end node

 private:
  explicit NetBootDevice(Firmware &Fw) : Fw(Fw) {}
  friend struct NetBootOps;

  struct LoadFileRecord {
    EFI_LOAD_FILE_PROTOCOL LoadFile;
    NetBootDevice *Self;
  };
  struct PxeRecord {
    EFI_PXE_BASE_CODE_PROTOCOL Pxe;
    NetBootDevice *Self;
  };
  LoadFileRecord LoadFileIf{};
  PxeRecord PxeIf{};
  EFI_PXE_BASE_CODE_MODE Mode{};
  Firmware &Fw;
  NetBootOptions Opts;
  EFI_HANDLE Owner = nullptr;
  std::vector<uint8_t> PathBytes;
};

}  // namespace hostfw::storage
