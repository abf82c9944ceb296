#include "arch/aarch64/netdrivers/UBootVirtioNet.h"

#include <libfdt.h>

#include "runtime/FdtAddress.h"
#include "runtime/FirmwareVendor.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "uefi/ConfigTables.h"

namespace {

// virtio-mmio registers (both the legacy and the current layout).
constexpr UINTN kMagicValue = 0x000;
constexpr UINTN kDeviceId = 0x008;
constexpr UINTN kQueueNotify = 0x050;
constexpr UINTN kConfig = 0x100;  // virtio-net: the MAC first
constexpr UINT32 kVirtioMagic = 0x74726976;  // "virt"
constexpr UINT32 kNetworkDevice = 1;
constexpr UINT32 kReceiveQueue = 0;

UINT32 Read32(UINTN Base, UINTN Offset) { return *reinterpret_cast<volatile UINT32 *>(Base + Offset); }
UINT8 Read8(UINTN Base, UINTN Offset) { return *reinterpret_cast<volatile UINT8 *>(Base + Offset); }

VOID NotifyReceiveQueue(VOID *Context) {
  // The buffers U-Boot gave back must be visible before the device looks.
  __asm__ volatile("dsb sy" ::: "memory");
  *reinterpret_cast<volatile UINT32 *>(reinterpret_cast<UINTN>(Context) + kQueueNotify) = kReceiveQueue;
}

const VOID *DeviceTree() {
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(&gST->ConfigurationTable[Index].VendorGuid, &gFdtTableGuid)) {
      return gST->ConfigurationTable[Index].VendorTable;
    }
  }
  return nullptr;
}

// The base of the virtio-mmio network device whose MAC is Mac, or 0.
UINTN FindDevice(const VOID *Tree, const UINT8 *Mac) {
  if (fdt_check_header(Tree) != 0) {
    return 0;
  }
  for (int Node = fdt_node_offset_by_compatible(Tree, -1, "virtio,mmio"); Node >= 0;
       Node = fdt_node_offset_by_compatible(Tree, Node, "virtio,mmio")) {
    // Where the CPU sees the registers, which a bus may map elsewhere.
    UINT64 Base = 0;
    if (!TranslatedRegAddress(Tree, Node, &Base)) {
      continue;
    }
    if (Read32(Base, kMagicValue) != kVirtioMagic || Read32(Base, kDeviceId) != kNetworkDevice) {
      continue;
    }
    BOOLEAN Same = TRUE;
    for (UINTN Byte = 0; Byte < 6 && Same; Byte++) {
      Same = Read8(Base, kConfig + Byte) == Mac[Byte];
    }
    if (Same) {
      return static_cast<UINTN>(Base);
    }
  }
  return 0;
}

}  // namespace

LINK_POLL_HOOK UBootVirtioNetQuirk(EFI_SIMPLE_NETWORK_PROTOCOL *Snp, VOID **Context) {
  const VOID *Tree = DeviceTree();
  if (!IsUBoot() || Tree == nullptr || Snp->Mode == nullptr) {
    return nullptr;
  }
  // U-Boot leaves PermanentAddress empty: the current one is the NIC's.
  UINTN Base = FindDevice(Tree, Snp->Mode->CurrentAddress.Addr);
  if (Base == 0) {
    return nullptr;
  }
  *Context = reinterpret_cast<VOID *>(Base);
  return NotifyReceiveQueue;
}
