// Pool and page wrappers over the boot services. Records come from the
// boot-services data pool; a null result means the firmware is out of memory.
#pragma once

#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "uefi/Uefi.h"

// The pool wrappers are always inlined, so that the boot service is called
// from the allocating function itself: a firmware that records the caller
// of AllocatePool (the host simulator's leak report) names the real site.
#define RAVO_POOL_WRAPPER inline __attribute__((always_inline))

RAVO_POOL_WRAPPER VOID *AllocatePool(UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

RAVO_POOL_WRAPPER VOID *AllocateZeroPool(UINTN Size) {
  VOID *Buffer = AllocatePool(Size);
  if (Buffer != nullptr) {
    ZeroMem(Buffer, Size);
  }
  return Buffer;
}

RAVO_POOL_WRAPPER VOID *AllocateCopyPool(UINTN Size, const VOID *Source) {
  VOID *Buffer = AllocatePool(Size);
  if (Buffer != nullptr) {
    CopyMem(Buffer, Source, Size);
  }
  return Buffer;
}

// Accepts null, so cleanup paths need no test.
RAVO_POOL_WRAPPER VOID FreePool(VOID *Buffer) {
  if (Buffer != nullptr) {
    gBS->FreePool(Buffer);
  }
}
// A new buffer of NewSize holding the first min(OldSize, NewSize) bytes of
// OldBuffer (optional) and zeros after them; OldBuffer is freed on
// success. On failure null, and OldBuffer is kept and still the caller's.
VOID *ReallocatePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer);

// Whole pages of boot-services data anywhere in memory; null on failure.
VOID *AllocatePages(UINTN Pages);
VOID FreePages(VOID *Buffer, UINTN Pages);

// Pages by allocation type: anywhere, at or below *Memory, or exactly at
// *Memory. *Memory is in/out as for the boot service; on failure it is
// unchanged and the boot service's status is returned.
[[nodiscard]] EFI_STATUS AllocatePagesOfType(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                             EFI_PHYSICAL_ADDRESS *Memory);
// Pages of boot-services data whose start is a multiple of Alignment (a
// power of two, at least EFI_PAGE_SIZE; 0 means a page). The unused head
// and tail of the over-allocation are returned at once, so FreePages of
// the result with the same count releases everything. Null on failure or
// for a bad alignment.
VOID *AllocateAlignedPages(UINTN Pages, UINTN Alignment);
