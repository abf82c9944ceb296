// The HOB list made from the memory map. The firmware's map describes RAM
// as many typed pieces; the list wants the RAM itself, so every RAM
// descriptor counts (runtime/RamDescriptor.h), pieces that touch are
// joined, and the ranges come out in ascending order.
#include "arch/aarch64/platform/PlatformSupport.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/RamDescriptor.h"
#include "uefi/Hob.h"

namespace {

constexpr UINT32 kHandoffVersion = 0x0009;
constexpr UINT32 kBootWithFullConfiguration = 0;

struct RamRange {
  UINT64 Start;
  UINT64 End;  // first byte after the range
};

// Reads the memory map into a new pool buffer. The buffer is sized with
// room for the descriptors our own allocation may add.
[[nodiscard]] EFI_STATUS ReadMemoryMap(EFI_MEMORY_DESCRIPTOR **Map, UINTN *MapSize, UINTN *DescriptorSize) {
  UINTN Key = 0;
  UINT32 Version = 0;
  for (;;) {
    UINTN Size = 0;
    EFI_STATUS Status = gBS->GetMemoryMap(&Size, nullptr, &Key, DescriptorSize, &Version);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
    }
    Size += 4 * *DescriptorSize;
    auto *Buffer = static_cast<EFI_MEMORY_DESCRIPTOR *>(AllocatePool(Size));
    if (Buffer == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Status = gBS->GetMemoryMap(&Size, Buffer, &Key, DescriptorSize, &Version);
    if (Status == EFI_SUCCESS && *DescriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR)) {
      *Map = Buffer;
      *MapSize = Size;
      return EFI_SUCCESS;
    }
    FreePool(Buffer);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
    }
  }
}

// Adds [Start, End) to the sorted, disjoint, non-touching Ranges (Capacity
// entries, *Count used), joining it with every range it touches or overlaps.
void AddRange(RamRange *Ranges, UINTN *Count, UINT64 Start, UINT64 End) {
  UINTN Index = 0;
  while (Index < *Count && Ranges[Index].End < Start) {
    Index++;
  }
  UINTN Last = Index;
  while (Last < *Count && Ranges[Last].Start <= End) {
    Start = Ranges[Last].Start < Start ? Ranges[Last].Start : Start;
    End = Ranges[Last].End > End ? Ranges[Last].End : End;
    Last++;
  }
  // Ranges[Index, Last) are replaced by the one joined range.
  if (Last == Index) {
    for (UINTN Move = *Count; Move > Index; Move--) {
      Ranges[Move] = Ranges[Move - 1];
    }
    (*Count)++;
  } else {
    UINTN Removed = Last - Index - 1;
    for (UINTN Move = Index + 1; Move + Removed < *Count; Move++) {
      Ranges[Move] = Ranges[Move + Removed];
    }
    *Count -= Removed;
  }
  Ranges[Index] = {Start, End};
}

}  // namespace

EFI_STATUS InstallHobList() {
  EFI_MEMORY_DESCRIPTOR *Map = nullptr;
  UINTN MapSize = 0, DescriptorSize = 0;
  EFI_STATUS Status = ReadMemoryMap(&Map, &MapSize, &DescriptorSize);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Entries = MapSize / DescriptorSize;
  // One more slot than descriptors: AddRange shifts before it joins.
  auto *Ranges = static_cast<RamRange *>(AllocatePool((Entries + 1) * sizeof(RamRange)));
  if (Ranges == nullptr) {
    FreePool(Map);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Count = 0;
  for (UINTN Index = 0; Index < Entries; Index++) {
    const auto *Descriptor = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(
        reinterpret_cast<const UINT8 *>(Map) + Index * DescriptorSize);
    if (IsRamDescriptor(*Descriptor)) {
      UINT64 Start = Descriptor->PhysicalStart;
      AddRange(Ranges, &Count, Start, Start + Descriptor->NumberOfPages * EFI_PAGE_SIZE);
    }
  }
  FreePool(Map);
  if (Count == 0) {
    FreePool(Ranges);
    return EFI_NOT_FOUND;
  }

  UINTN ListSize = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + Count * sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) +
                   sizeof(EFI_HOB_GENERIC_HEADER);
  UINTN Pages = (ListSize + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
  EFI_PHYSICAL_ADDRESS Base = 0;
  Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Base);
  if (EFI_ERROR(Status)) {
    FreePool(Ranges);
    return Status;
  }
  auto *List = reinterpret_cast<UINT8 *>(static_cast<UINTN>(Base));
  ZeroMem(List, Pages * EFI_PAGE_SIZE);

  auto *Handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(List);
  UINT8 *Cursor = List + sizeof(*Handoff);
  for (UINTN Index = 0; Index < Count; Index++) {
    auto *Resource = reinterpret_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(Cursor);
    Resource->Header.HobType = EFI_HOB_TYPE_RESOURCE_DESCRIPTOR;
    Resource->Header.HobLength = sizeof(*Resource);
    Resource->ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
    Resource->ResourceAttribute =
        EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED | EFI_RESOURCE_ATTRIBUTE_TESTED;
    Resource->PhysicalStart = Ranges[Index].Start;
    Resource->ResourceLength = Ranges[Index].End - Ranges[Index].Start;
    Cursor += sizeof(*Resource);
  }
  FreePool(Ranges);
  auto *End = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Cursor);
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof(*End);
  Cursor += sizeof(*End);

  // The handoff table describes the list's own pages: nothing after the
  // end HOB is in use.
  Handoff->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  Handoff->Header.HobLength = sizeof(*Handoff);
  Handoff->Version = kHandoffVersion;
  Handoff->BootMode = kBootWithFullConfiguration;
  Handoff->EfiMemoryBottom = Base;
  Handoff->EfiMemoryTop = Base + Pages * EFI_PAGE_SIZE;
  Handoff->EfiFreeMemoryBottom = reinterpret_cast<UINTN>(Cursor);
  Handoff->EfiFreeMemoryTop = Handoff->EfiMemoryTop;
  Handoff->EfiEndOfHobList = reinterpret_cast<UINTN>(End);

  Status = gBS->InstallConfigurationTable(&gEfiHobListGuid, List);
  if (EFI_ERROR(Status)) {
    gBS->FreePages(Base, Pages);
  }
  return Status;
}
