/*
 * Collects device path nodes in one byte vector and measures existing paths. The typed methods lay
 * out a node's body and hand it to Node, which adds the header and returns the builder for
 * chaining. The end node is never stored; Bytes adds it to a copy, so more nodes can follow later.
 */
#include "hostfw/DevicePathBuilder.h"

#include <cstring>

namespace hostfw {

namespace {

void Put(std::vector<uint8_t> &Out, const void *Data, size_t Size) {
  const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
  Out.insert(Out.end(), Bytes, Bytes + Size);
}

// Copies the value as it lies in memory, so fields come out in the host's byte order.
template <typename T>
void PutValue(std::vector<uint8_t> &Out, T Value) {
  Put(Out, &Value, sizeof(Value));
}

}  // namespace

DevicePathBuilder &DevicePathBuilder::Node(UINT8 Type, UINT8 SubType, const std::vector<uint8_t> &Body) {
  // The length counts the header too and is stored low byte first: a body of 8 bytes gives 0C 00.
  // It has 16 bits, so a body may hold at most 65531 bytes.
  size_t Length = 4 + Body.size();
  Nodes.push_back(Type);
  Nodes.push_back(SubType);
  Nodes.push_back(static_cast<uint8_t>(Length & 0xFF));
  Nodes.push_back(static_cast<uint8_t>(Length >> 8));
  Nodes.insert(Nodes.end(), Body.begin(), Body.end());
  return *this;
}

DevicePathBuilder &DevicePathBuilder::Acpi(UINT32 Hid, UINT32 Uid) {
  std::vector<uint8_t> Body;
  PutValue(Body, Hid);
  PutValue(Body, Uid);
  return Node(ACPI_DEVICE_PATH, 1, Body);
}

DevicePathBuilder &DevicePathBuilder::Pci(UINT8 Device, UINT8 Function) {
  // The node stores the function before the device, the reverse of the parameters.
  return Node(HARDWARE_DEVICE_PATH, 1, {Function, Device});
}

DevicePathBuilder &DevicePathBuilder::MemoryMapped(UINT32 MemoryType, UINT64 Start, UINT64 End) {
  std::vector<uint8_t> Body;
  PutValue(Body, MemoryType);
  PutValue(Body, Start);
  PutValue(Body, End);
  return Node(HARDWARE_DEVICE_PATH, 3, Body);
}

DevicePathBuilder &DevicePathBuilder::Vendor(const EFI_GUID &Guid, const std::vector<uint8_t> &Data) {
  std::vector<uint8_t> Body;
  Put(Body, &Guid, sizeof(Guid));
  Body.insert(Body.end(), Data.begin(), Data.end());
  return Node(HARDWARE_DEVICE_PATH, 4, Body);
}

DevicePathBuilder &DevicePathBuilder::Mac(std::initializer_list<uint8_t> Address, UINT8 IfType) {
  // A fixed 32-byte address field and the interface type. A 6-byte address leaves bytes 6 to 31
  // zero; anything past 32 bytes is ignored.
  std::vector<uint8_t> Body(33, 0);
  size_t Index = 0;
  for (uint8_t Byte : Address) {
    if (Index < 32) {
      Body[Index++] = Byte;
    }
  }
  Body[32] = IfType;
  return Node(MESSAGING_DEVICE_PATH, 11, Body);
}

DevicePathBuilder &DevicePathBuilder::Vlan(UINT16 VlanId) {
  std::vector<uint8_t> Body;
  PutValue(Body, VlanId);
  return Node(MESSAGING_DEVICE_PATH, 20, Body);
}

DevicePathBuilder &DevicePathBuilder::File(const std::u16string &Name) {
  std::vector<uint8_t> Body;
  Put(Body, Name.data(), Name.size() * 2);
  PutValue(Body, static_cast<char16_t>(0));
  return Node(MEDIA_DEVICE_PATH, 4, Body);
}

DevicePathBuilder &DevicePathBuilder::Append(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  size_t Size = DevicePathSize(Path);
  // The size includes the 4-byte end node, which is left off here. A null or malformed path has
  // size 0 and adds nothing.
  if (Size >= 4) {
    Put(Nodes, Path, Size - 4);
  }
  return *this;
}

std::vector<uint8_t> DevicePathBuilder::Bytes() const {
  std::vector<uint8_t> Out = Nodes;
  Out.insert(Out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Out;
}

size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Limit) {
  if (Path == nullptr) {
    return 0;
  }
  const uint8_t *Start = reinterpret_cast<const uint8_t *>(Path);
  const uint8_t *Node = Start;
  // A node header is read only if all four bytes lie within Limit.
  while (static_cast<size_t>(Node - Start) + 4 <= Limit) {
    size_t Length = Node[2] | (Node[3] << 8);
    // A length below the header size is malformed, and zero would keep the walk on the same node
    // forever.
    if (Length < 4) {
      return 0;
    }
    // Only the end of the entire path stops the walk; an end-of-instance node is stepped over like
    // any other.
    if (Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return static_cast<size_t>(Node - Start) + Length;
    }
    Node += Length;
  }
  return 0;
}

}  // namespace hostfw
