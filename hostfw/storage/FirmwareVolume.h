// A firmware volume: a handle whose device path ends in an Fv(name) node,
// carrying EFI_FIRMWARE_VOLUME2_PROTOCOL over files named by GUID. A file
// is either made of sections (ReadFile returns them with their 4-byte
// section headers, each padded to 4 bytes; ReadSection returns one
// section's body) or raw (ReadFile returns the bytes; it has no sections).
// Buffers the volume allocates come from the firmware's pool, so fault
// injection and the leak report cover them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "hostfw/Firmware.h"
#include "uefi/DevicePathProtocols.h"
#include "uefi/FirmwareVolume2.h"

namespace hostfw::storage {

struct FvSection {
  EFI_SECTION_TYPE Type;
  std::vector<uint8_t> Data;
};

class FirmwareVolume {
 public:
  // A new handle with the path Prefix followed by Fv(VolumeName). Null
  // after a firmware failure report.
  static std::unique_ptr<FirmwareVolume> Create(Firmware &Fw, const EFI_GUID &VolumeName,
                                                const DevicePathBuilder &Prefix = DevicePathBuilder());
  ~FirmwareVolume();  // uninstalls the protocols
  FirmwareVolume(const FirmwareVolume &) = delete;
  FirmwareVolume &operator=(const FirmwareVolume &) = delete;

  void AddFile(const EFI_GUID &Name, EFI_FV_FILETYPE Type, std::vector<FvSection> Sections);
  void AddRawFile(const EFI_GUID &Name, std::vector<uint8_t> Data);
  // What ReadFile returns for the file (empty when there is no such file).
  std::vector<uint8_t> FileImage(const EFI_GUID &Name) const;

  EFI_HANDLE Handle() const { return Owner; }
  const std::vector<uint8_t> &Path() const { return PathBytes; }
  uint64_t ReadFileCalls() const { return ReadFiles; }
  uint64_t ReadSectionCalls() const { return ReadSections; }

  // Scripted failure of every ReadFile / ReadSection (EFI_SUCCESS: none).
  EFI_STATUS FailReadFile = EFI_SUCCESS;
  EFI_STATUS FailReadSection = EFI_SUCCESS;

 private:
  explicit FirmwareVolume(Firmware &Fw) : Fw(Fw) {}
  struct FvFile {
    EFI_FV_FILETYPE Type;
    bool Raw;
    std::vector<uint8_t> RawData;
    std::vector<FvSection> Sections;
  };
  const FvFile *Find(const EFI_GUID *Name) const;
  static std::vector<uint8_t> Image(const FvFile &File);
  EFI_STATUS Deliver(const std::vector<uint8_t> &Data, VOID **Buffer, UINTN *BufferSize);
  friend struct FvOps;

  struct FvRecord {
    EFI_FIRMWARE_VOLUME2_PROTOCOL Fv;
    FirmwareVolume *Self;
  };
  FvRecord Record{};
  Firmware &Fw;
  EFI_HANDLE Owner = nullptr;
  std::vector<uint8_t> PathBytes;
  std::vector<std::pair<EFI_GUID, FvFile>> Files;
  uint64_t ReadFiles = 0;
  uint64_t ReadSections = 0;
};

}  // namespace hostfw::storage
