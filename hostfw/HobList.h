// A PI hand-off block list for tests: a handoff-info HOB, the HOBs a test
// adds, and the end HOB, published as the HOB-list configuration table.
#pragma once

#include <cstdint>
#include <vector>

#include "uefi/Hob.h"

namespace hostfw {

class Firmware;

class HobList {
 public:
  HobList();

  // A resource descriptor HOB (type EFI_RESOURCE_SYSTEM_MEMORY and so on).
  HobList &AddResource(UINT32 ResourceType, UINT64 Start, UINT64 Length,
                       UINT32 Attributes = EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                                           EFI_RESOURCE_ATTRIBUTE_TESTED);
  // Any HOB: Body follows the 8-byte generic header; the length is
  // rounded up to 8 unless Length overrides it (for malformed lists).
  HobList &AddRaw(UINT16 Type, const std::vector<uint8_t> &Body, int Length = -1);

  // The list as bytes, end HOB included.
  std::vector<uint8_t> Bytes() const;

  // Publishes the list as Fw's EFI_HOB_LIST_GUID table. The table points
  // into this object, which must outlive the firmware's use of it; adding
  // HOBs afterwards needs another Install.
  EFI_STATUS Install(Firmware &Fw);

 private:
  std::vector<uint8_t> Hobs;  // without the end HOB
  std::vector<uint64_t> Storage;  // 8-byte aligned copy handed out by Install
};

}  // namespace hostfw
