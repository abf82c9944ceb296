/*
 * Turns the boot services' status-and-address results into plain pointers, with null for failure,
 * and builds resizing and alignment on top. Page and pool memory go back through different
 * services: page buffers through FreePages with their page count, pool buffers through FreePool.
 * Aligned blocks are over-allocated and then trimmed, which leaves an ordinary page range.
 */
#include "runtime/Pool.h"

#include "runtime/Globals.h"
#include "runtime/Memory.h"

VOID *AllocatePages(UINTN Pages) {
  EFI_PHYSICAL_ADDRESS Memory = 0;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Memory))) {
    return nullptr;
  }
  return (VOID *)(UINTN)Memory;
}

VOID FreePages(VOID *Buffer, UINTN Pages) {
  if (Buffer != nullptr) {
    gBS->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)Buffer, Pages);
  }
}

VOID *ReallocatePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer) {
  VOID *NewBuffer = AllocateZeroPool(NewSize);
  if (NewBuffer == nullptr) {
    return nullptr;
  }
  if (OldBuffer != nullptr) {
    CopyMem(NewBuffer, OldBuffer, OldSize < NewSize ? OldSize : NewSize);
    FreePool(OldBuffer);
  }
  return NewBuffer;
}

EFI_STATUS AllocatePagesOfType(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                               EFI_PHYSICAL_ADDRESS *Memory) {
  if (Memory == nullptr || Pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_PHYSICAL_ADDRESS Address = *Memory;
  EFI_STATUS Status = gBS->AllocatePages(Type, MemoryType, Pages, &Address);
  if (!EFI_ERROR(Status)) {
    *Memory = Address;
  }
  return Status;
}

VOID *AllocateAlignedPages(UINTN Pages, UINTN Alignment) {
  if (Alignment == 0) {
    Alignment = EFI_PAGE_SIZE;
  }
  if (Pages == 0 || Alignment < EFI_PAGE_SIZE || (Alignment & (Alignment - 1)) != 0) {
    return nullptr;
  }
  if (Alignment == EFI_PAGE_SIZE) {
    return AllocatePages(Pages);
  }
  // The first aligned address lies at most this many pages into the block. For 4 pages at 64 KiB
  // alignment, 15 spare pages make 19; a block at 0x13000 aligns to 0x20000, giving 13 head and 2
  // tail pages.
  UINTN SlackPages = EFI_SIZE_TO_PAGES(Alignment) - 1;
  // Keeps the padded page count's size in bytes within UINTN.
  if (Pages > MAX_UINTN / EFI_PAGE_SIZE - SlackPages) {
    return nullptr;
  }
  UINTN TotalPages = Pages + SlackPages;
  EFI_PHYSICAL_ADDRESS Memory = 0;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, TotalPages, &Memory))) {
    return nullptr;
  }
  EFI_PHYSICAL_ADDRESS Aligned = (Memory + Alignment - 1) & ~((EFI_PHYSICAL_ADDRESS)Alignment - 1);
  UINTN HeadPages = EFI_SIZE_TO_PAGES(Aligned - Memory);
  UINTN TailPages = TotalPages - HeadPages - Pages;
  if (HeadPages != 0) {
    gBS->FreePages(Memory, HeadPages);
  }
  if (TailPages != 0) {
    gBS->FreePages(Aligned + EFI_PAGES_TO_SIZE(Pages), TailPages);
  }
  return (VOID *)(UINTN)Aligned;
}
