// System memory as the platform's hand-off blocks describe it, or, on a
// firmware that has none (U-Boot), as its memory map does.
#pragma once

#include "uefi/Hob.h"

// One coalesced range of system memory, in a list the caller owns.
struct SystemMemoryResource {
  LIST_ENTRY Link;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 ResourceLength;
};

// Initialises List and adds every system-memory resource descriptor of the
// HOB list in list order; without one (no HOB list, or none in it) every
// RAM descriptor of the memory map instead. EFI_NOT_FOUND when neither
// has any; the list then stays empty. A range that could not
// be recorded is left out and the walk goes on. The caller releases the
// records with FreeSystemMemory whatever the result.
[[nodiscard]] EFI_STATUS CollectSystemMemory(LIST_ENTRY *List);

// Adds one system-memory range, coalescing it with the ranges it touches;
// merged records move to the tail. EFI_OUT_OF_RESOURCES: the range could
// not be recorded and is left out.
[[nodiscard]] EFI_STATUS AddSystemMemoryRange(LIST_ENTRY *List, const EFI_HOB_RESOURCE_DESCRIPTOR *ResHob);

// The lowest PhysicalStart in List; all ones when List is empty.
EFI_PHYSICAL_ADDRESS LowestSystemMemory(const LIST_ENTRY *List);

// Frees every record of List and leaves it empty.
VOID FreeSystemMemory(LIST_ENTRY *List);
