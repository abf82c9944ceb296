// Pool and page wrappers over the boot services. Records come from the
// boot-services data pool; a null result means the firmware is out of memory.
#pragma once

#include "uefi/Uefi.h"

VOID *AllocatePool(UINTN Size);
VOID *AllocateZeroPool(UINTN Size);
VOID *AllocateCopyPool(UINTN Size, const VOID *Source);
// Accepts null, so cleanup paths need no test.
VOID FreePool(VOID *Buffer);

// Whole pages of boot-services data anywhere in memory; null on failure.
VOID *AllocatePages(UINTN Pages);
VOID FreePages(VOID *Buffer, UINTN Pages);
