// Addresses in a flattened device tree, as the kernel reads them: the cell
// counts of "reg" and "ranges", numbers of cells at any alignment, and a
// node's register address translated into the CPU's address space.
#pragma once

#include "uefi/Uefi.h"

// A number of Count big-endian cells (at most two), at any alignment: a
// tree's structure block need not be aligned.
UINT64 FdtReadCells(const VOID *Cells, int Count);

// The cells of an address and a size in "reg" properties under the root,
// as the kernel reads them: the root's "#address-cells" and "#size-cells"
// when they are 1 or 2, 1 when absent (the kernel's default), -1 for any
// other value. FdtChild...: the same for the children of Node, with the
// device-tree defaults 2 and 1.
int FdtRootAddressCells(const VOID *Tree);
int FdtRootSizeCells(const VOID *Tree);
int FdtChildAddressCells(const VOID *Tree, int Node);
int FdtChildSizeCells(const VOID *Tree, int Node);

// The address Node's first "reg" entry names in the CPU's address space,
// through the "ranges" of every parent bus. FALSE when a bus has none (its
// children are not memory-mapped) or the address lies in no range.
BOOLEAN TranslatedRegAddress(const VOID *Tree, int Node, UINT64 *Address);
