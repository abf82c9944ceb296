// The firmware's memory map as the boot application reads it: a copy in
// pages of its own, with room to spare for the descriptors that its own
// allocation (and later ones) add, so that it can be read again into the
// same buffer without allocating.
#pragma once

#include "uefi/Uefi.h"

struct FirmwareMemoryMap {
  EFI_MEMORY_DESCRIPTOR *Buffer = nullptr;  // null: nothing read
  UINTN Pages = 0;
  UINTN Size = 0;  // bytes of descriptors read
  UINTN Key = 0;
  UINTN DescriptorSize = 0;
  UINT32 DescriptorVersion = 0;

  UINTN Count() const { return DescriptorSize == 0 ? 0 : Size / DescriptorSize; }
  const EFI_MEMORY_DESCRIPTOR &At(UINTN Index) const {
    return *(const EFI_MEMORY_DESCRIPTOR *)((const UINT8 *)Buffer + Index * DescriptorSize);
  }
};

// Allocates boot-services data pages for the map plus SparePages and reads
// it. On failure nothing stays allocated and *Map is empty.
[[nodiscard]] EFI_STATUS ReadMemoryMap(FirmwareMemoryMap *Map, UINTN SparePages);

// Reads the map again into the same pages; allocates nothing, so it may
// be called between two tries of ExitBootServices. EFI_BUFFER_TOO_SMALL
// when the map has outgrown them.
[[nodiscard]] EFI_STATUS RereadMemoryMap(FirmwareMemoryMap *Map);

// Releases the pages; accepts an empty map.
VOID FreeMemoryMap(FirmwareMemoryMap *Map);

// True when [Start, Start + Length) lies wholly inside descriptors of
// Type (adjacent descriptors of that type count as one range).
BOOLEAN MemoryMapCovers(const FirmwareMemoryMap &Map, EFI_PHYSICAL_ADDRESS Start, UINT64 Length, UINT32 Type);

// True when [Start, Start + Length) overlaps a descriptor of memory (RAM
// of any use, not device, port or reserved space).
BOOLEAN MemoryMapOverlapsMemory(const FirmwareMemoryMap &Map, EFI_PHYSICAL_ADDRESS Start, UINT64 Length);

// The size of the largest run of free memory (EfiConventionalMemory
// descriptors that touch count as one); 0 when there is none.
UINT64 MemoryMapLargestFree(const FirmwareMemoryMap &Map);
