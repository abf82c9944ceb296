// Memory copy, fill and compare. Overlapping copies are safe.
#pragma once

#include "uefi/Base.h"

VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length);
VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
VOID *ZeroMem(VOID *Buffer, UINTN Length);
// Returns 0 when equal, else the difference of the first differing bytes.
INTN CompareMem(const VOID *First, const VOID *Second, UINTN Length);
BOOLEAN CompareGuid(const EFI_GUID *First, const EFI_GUID *Second);
VOID *CopyGuid(EFI_GUID *Destination, const EFI_GUID *Source);
