// Builds device paths for test controllers: a byte image of nodes that
// always ends with the end-of-path node.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "uefi/DevicePath.h"

namespace hostfw {

class DevicePathBuilder {
 public:
  DevicePathBuilder() = default;
  // Any node: type, subtype and the bytes after the 4-byte node header.
  DevicePathBuilder &Node(UINT8 Type, UINT8 SubType, const std::vector<uint8_t> &Body);
  DevicePathBuilder &Acpi(UINT32 Hid, UINT32 Uid);  // ACPI node, e.g. Acpi(0x0A0341D0, 0)
  DevicePathBuilder &Pci(UINT8 Device, UINT8 Function);
  DevicePathBuilder &MemoryMapped(UINT32 MemoryType, UINT64 Start, UINT64 End);
  DevicePathBuilder &Vendor(const EFI_GUID &Guid, const std::vector<uint8_t> &Data = {});
  DevicePathBuilder &Mac(std::initializer_list<uint8_t> Address, UINT8 IfType = 1);
  DevicePathBuilder &Vlan(UINT16 VlanId);
  DevicePathBuilder &File(const std::u16string &Name);
  // Nodes of an existing path (up to its end node).
  DevicePathBuilder &Append(const EFI_DEVICE_PATH_PROTOCOL *Path);

  // The path with its end node.
  std::vector<uint8_t> Bytes() const;
  size_t NodeBytes() const { return Nodes.size(); }

 private:
  std::vector<uint8_t> Nodes;
};

// Size of a path in bytes including the end node; 0 when malformed.
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Limit = 1 << 20);

}  // namespace hostfw
