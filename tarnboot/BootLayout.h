// The last check before the point of no return: kernel footprint, RAM
// disk and device tree lie in the system memory the tree describes, apart
// from each other and from reserved memory, aligned as the AArch64 Linux
// boot protocol wants.
#pragma once

#include "uefi/Uefi.h"

// Where the pieces of one boot lie, as the kernel will find them.
struct BootLayout {
  EFI_PHYSICAL_ADDRESS KernelImage;
  UINT64 KernelFootprint;  // bytes from KernelImage the kernel uses
  UINT64 KernelTextOffset;
  EFI_PHYSICAL_ADDRESS InitrdStart;
  UINT64 InitrdSize;  // 0: no RAM disk
  EFI_PHYSICAL_ADDRESS Tree;  // the prepared tree, which describes the memory
  UINT64 TreeSize;
};

// The most the boot protocol lets a device tree be.
inline constexpr UINT64 kMaximumTreeSize = 0x200000;

// Checks Layout: the kernel at a 2 MiB boundary + its text offset, the
// tree on an 8-byte boundary and at most kMaximumTreeSize; each piece
// inside an available memory node of the tree; no two pieces overlapping;
// none overlapping a memory reservation or a reserved-memory node. Prints
// one line with the addresses for every violation. EFI_LOAD_ERROR when
// there is any.
[[nodiscard]] EFI_STATUS CheckBootLayout(const BootLayout &Layout);
