// The two devices the kernel start writes to, the GIC distributor (its
// software-generated-interrupt register wakes the other cores) and the
// PL011 of the boot-time summary: where the board's device tree puts
// them, else where the build-time profile says, but only when the
// firmware's memory map calls that address device memory.
#pragma once

#include "uefi/Uefi.h"

struct BoardDevices {
  // The distributor's base; FALSE: nothing to write (unknown, refused, or
  // a GIC without a memory-mapped SGI register).
  BOOLEAN HasGicDistributor = FALSE;
  UINT64 GicDistributor = 0;
  BOOLEAN HasSerial = FALSE;
  UINT64 Serial = 0;
};

// The firmware's published tree is asked first, then BootTree (the tree
// the kernel gets; optional); the profile is the fallback. A profile
// address refused prints a warning naming it, and so do a tree address
// whose page is memory in the firmware's map (the device is then not
// used) and a firmware's tree that fails FdtCheckUntrusted (it is then
// not read). The serial port is looked for only when the profile's
// PerformanceReport is on.
VOID FindBoardDevices(const VOID *BootTree, BoardDevices *Devices);
