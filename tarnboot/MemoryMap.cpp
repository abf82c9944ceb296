#include "tarnboot/MemoryMap.h"

#include "runtime/Globals.h"

EFI_STATUS ReadMemoryMap(FirmwareMemoryMap *Map, UINTN SparePages) {
  *Map = FirmwareMemoryMap();
  UINTN Size = 0;
  UINTN Key = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  // With no buffer and a size of 0, the call is expected to fail and leave the needed byte count
  // in Size.
  EFI_STATUS Status = gBS->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  }
  UINTN Pages = EFI_SIZE_TO_PAGES(Size) + SparePages;
  EFI_PHYSICAL_ADDRESS Address = 0;
  Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Address);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Map->Buffer = (EFI_MEMORY_DESCRIPTOR *)(UINTN)Address;
  // RereadMemoryMap derives the buffer's capacity from Pages, so set it before the call.
  Map->Pages = Pages;
  Status = RereadMemoryMap(Map);
  if (EFI_ERROR(Status)) {
    FreeMemoryMap(Map);
  }
  return Status;
}

EFI_STATUS RereadMemoryMap(FirmwareMemoryMap *Map) {
  UINTN Size = EFI_PAGES_TO_SIZE(Map->Pages);
  EFI_STATUS Status = gBS->GetMemoryMap(&Size, Map->Buffer, &Map->Key, &Map->DescriptorSize, &Map->DescriptorVersion);
  if (!EFI_ERROR(Status) && Map->DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    Status = EFI_UNSUPPORTED;  // a descriptor smaller than the structure cannot be read as one
  }
  // After a failure Count() is 0, but Map still owns the pages, for another try or for freeing.
  Map->Size = EFI_ERROR(Status) ? 0 : Size;
  return Status;
}

VOID FreeMemoryMap(FirmwareMemoryMap *Map) {
  if (Map->Buffer != nullptr) {
    (void)gBS->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)Map->Buffer, Map->Pages);
  }
  *Map = FirmwareMemoryMap();
}

BOOLEAN MemoryMapCovers(const FirmwareMemoryMap &Map, EFI_PHYSICAL_ADDRESS Start, UINT64 Length, UINT32 Type) {
  if (Length == 0 || Start + Length < Start) {
    return FALSE;
  }
  // Walks forward from Start through touching descriptors of Type; the map
  // need not be sorted, so each step searches it whole.
  EFI_PHYSICAL_ADDRESS Cursor = Start;
  const EFI_PHYSICAL_ADDRESS End = Start + Length;
  while (Cursor < End) {
    BOOLEAN Moved = FALSE;
    for (UINTN Index = 0; Index < Map.Count(); Index++) {
      const EFI_MEMORY_DESCRIPTOR &D = Map.At(Index);
      EFI_PHYSICAL_ADDRESS DEnd = D.PhysicalStart + EFI_PAGES_TO_SIZE(D.NumberOfPages);
      if (D.Type == Type && D.PhysicalStart <= Cursor && Cursor < DEnd) {
        // Cursor strictly grows, so the walk ends: from 0x1000 to 0x4000, touching descriptors of
        // 1 and 2 pages move it to 0x2000, then 0x4000.
        Cursor = DEnd;
        Moved = TRUE;
        break;
      }
    }
    if (!Moved) {
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN MemoryMapOverlapsMemory(const FirmwareMemoryMap &Map, EFI_PHYSICAL_ADDRESS Start, UINT64 Length) {
  // A range that wraps is cut at the highest address, not refused as in MemoryMapCovers.
  const EFI_PHYSICAL_ADDRESS End = Start + Length < Start ? ~(EFI_PHYSICAL_ADDRESS)0 : Start + Length;
  for (UINTN Index = 0; Index < Map.Count(); Index++) {
    const EFI_MEMORY_DESCRIPTOR &D = Map.At(Index);
    switch (D.Type) {
      case EfiReservedMemoryType:
      case EfiMemoryMappedIO:
      case EfiMemoryMappedIOPortSpace:
      case EfiPalCode:
        continue;
      // Types not listed above, known or not, count as memory.
      default:
        break;
    }
    EFI_PHYSICAL_ADDRESS DEnd = D.PhysicalStart + EFI_PAGES_TO_SIZE(D.NumberOfPages);
    if (D.PhysicalStart < End && Start < DEnd) {
      return TRUE;
    }
  }
  return FALSE;
}

UINT64 MemoryMapLargestFree(const FirmwareMemoryMap &Map) {
  UINT64 Largest = 0;
  for (UINTN Index = 0; Index < Map.Count(); Index++) {
    const EFI_MEMORY_DESCRIPTOR &D = Map.At(Index);
    if (D.Type != EfiConventionalMemory) {
      continue;
    }
    // Grows the run through the free descriptors that start where it ends;
    // a map holds at most Count() of them.
    EFI_PHYSICAL_ADDRESS End = D.PhysicalStart + EFI_PAGES_TO_SIZE(D.NumberOfPages);
    for (UINTN Step = 0; Step < Map.Count(); Step++) {
      BOOLEAN Grew = FALSE;
      for (UINTN Next = 0; Next < Map.Count() && !Grew; Next++) {
        const EFI_MEMORY_DESCRIPTOR &N = Map.At(Next);
        if (N.Type == EfiConventionalMemory && N.PhysicalStart == End && N.NumberOfPages != 0) {
          End += EFI_PAGES_TO_SIZE(N.NumberOfPages);
          Grew = TRUE;
        }
      }
      if (!Grew) {
        break;
      }
    }
    if (End - D.PhysicalStart > Largest) {
      Largest = End - D.PhysicalStart;
    }
  }
  return Largest;
}
