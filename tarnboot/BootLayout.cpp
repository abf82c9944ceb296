#include "tarnboot/BootLayout.h"

#include <libfdt.h>

#include "runtime/FdtAddress.h"
#include "runtime/Print.h"
#include "runtime/String.h"
#include "tarnboot/TarnbootFdt.h"
#include "tarnboot/TarnbootSettings.h"

namespace {

// A range [Start, End) of physical addresses.
struct Range {
  UINT64 Start;
  UINT64 End;
  const CHAR8 *Name;
};

// Ranges that only touch do not overlap: 0x1000-0x2000 and 0x2000-0x3000 fail on 0x2000 < 0x2000.
// An empty range strictly inside another does count, so callers leave out pieces and reservations
// of size 0.
BOOLEAN Overlap(const Range &A, const Range &B) { return A.Start < B.End && B.Start < A.End; }

// Calls Visit with each (address, size) pair of Node's "reg", read with the
// cell counts of its parent. Cells beyond 64 bits cannot be an address here.
template <typename Visitor>
VOID ForEachReg(const VOID *Tree, int Node, int AddressCells, int SizeCells, Visitor Visit) {
  int Length = 0;
  const fdt32_t *Cells = (const fdt32_t *)fdt_getprop(Tree, Node, "reg", &Length);
  if (Cells == nullptr || AddressCells < 1 || AddressCells > 2 || SizeCells < 1 || SizeCells > 2) {
    return;
  }
  int Stride = AddressCells + SizeCells;
  // Length is in bytes and a cell has 4. With 2 + 2 cells an entry takes 16 bytes, so a property
  // of 40 bytes gives two entries and its last 8 bytes are ignored.
  for (int At = 0; (At + Stride) * 4 <= Length; At += Stride) {
    Visit(FdtReadCells(Cells + At, AddressCells), FdtReadCells(Cells + At + AddressCells, SizeCells));
  }
}

BOOLEAN IsMemoryNode(const VOID *Tree, int Node) {
  int Length = 0;
  const char *Type = (const char *)fdt_getprop(Tree, Node, "device_type", &Length);
  // The length includes the terminating NUL: 6 + 1 = 7.
  return Type != nullptr && Length == 7 && AsciiStrCmp(Type, "memory") == 0;
}

// Calls Visit with each bank of the available memory nodes under the root.
template <typename Visitor>
VOID ForEachBank(const VOID *Tree, Visitor Visit) {
  int AddressCells = FdtRootAddressCells(Tree);
  int SizeCells = FdtRootSizeCells(Tree);
  int Node;
  fdt_for_each_subnode(Node, Tree, 0) {
    if (IsMemoryNode(Tree, Node) && FdtNodeAvailable(Tree, Node)) {
      ForEachReg(Tree, Node, AddressCells, SizeCells, Visit);
    }
  }
}

// Inside the system memory of the tree: each byte in a bank, banks that
// touch or overlap counting as one range. A bank that wraps past the top
// of the address space describes nothing.
BOOLEAN InSystemMemory(const VOID *Tree, const Range &Piece, BOOLEAN *AnyMemory) {
  UINT64 Cursor = Piece.Start;
  // Each round moves the cursor to the end of a bank that holds it, so
  // there are at most as many rounds as banks.
  for (BOOLEAN Moved = TRUE; Moved && Cursor < Piece.End;) {
    Moved = FALSE;
    ForEachBank(Tree, [&](UINT64 Base, UINT64 Size) {
      *AnyMemory = *AnyMemory || Size != 0;
      if (Base + Size >= Base && Base <= Cursor && Cursor < Base + Size) {
        Cursor = Base + Size;
        Moved = TRUE;
      }
    });
  }
  return Cursor >= Piece.End;
}

// Calls Visit with every reserved range: the memory reservations of the
// header block and the static regions of /reserved-memory.
template <typename Visitor>
VOID ForEachReservation(const VOID *Tree, Visitor Visit) {
  // A negative count, libfdt's error result, means no passes.
  for (int Index = 0; Index < fdt_num_mem_rsv(Tree); Index++) {
    uint64_t Address = 0;
    uint64_t Size = 0;
    if (fdt_get_mem_rsv(Tree, Index, &Address, &Size) == 0 && Size != 0) {
      Visit(Address, Size);
    }
  }
  int Reserved = fdt_path_offset(Tree, "/reserved-memory");
  if (Reserved < 0) {
    return;
  }
  int AddressCells = FdtChildAddressCells(Tree, Reserved);
  int SizeCells = FdtChildSizeCells(Tree, Reserved);
  int Node;
  fdt_for_each_subnode(Node, Tree, Reserved) {
    if (FdtNodeAvailable(Tree, Node)) {
      // A region without "reg" has no fixed address yet and yields nothing here.
      ForEachReg(Tree, Node, AddressCells, SizeCells, [&](UINT64 Base, UINT64 Size) {
        if (Size != 0) {
          Visit(Base, Size);
        }
      });
    }
  }
}

}  // namespace

EFI_STATUS CheckBootLayout(const BootLayout &Layout) {
  const VOID *Tree = (const VOID *)(UINTN)Layout.Tree;
  BOOLEAN Violated = FALSE;
  Range Kernel = {Layout.KernelImage, Layout.KernelImage + Layout.KernelFootprint, "kernel"};
  Range Initrd = {Layout.InitrdStart, Layout.InitrdStart + Layout.InitrdSize, "RAM disk"};
  Range Fdt = {Layout.Tree, Layout.Tree + Layout.TreeSize, "device tree"};

  if ((Layout.KernelImage - Layout.KernelTextOffset) % kKernelBlockSize != 0) {
    AsciiPrint("ERROR: The kernel 0x%lX-0x%lX is not at a 2 MiB boundary + its text_offset 0x%lX.\n", Kernel.Start,
               Kernel.End, Layout.KernelTextOffset);
    Violated = TRUE;
  }
  if (Layout.TreeSize > kMaximumTreeSize) {
    AsciiPrint("ERROR: The device tree is 0x%lX bytes; the boot protocol allows at most 0x%lX.\n", Layout.TreeSize,
               kMaximumTreeSize);
    Violated = TRUE;
  }
  if (Layout.Tree % 8 != 0) {
    // Neither the kernel nor libfdt reads a tree there: nothing more to check.
    AsciiPrint("ERROR: The device tree at 0x%lX is not on an 8-byte boundary.\n", Layout.Tree);
    return EFI_LOAD_ERROR;
  }

  Range Pieces[3];
  UINTN Count = 0;
  Pieces[Count++] = Kernel;
  if (Layout.InitrdSize != 0) {
    Pieces[Count++] = Initrd;
  }
  Pieces[Count++] = Fdt;
  BOOLEAN AnyMemory = FALSE;
  for (UINTN Index = 0; Index < Count; Index++) {
    if (!InSystemMemory(Tree, Pieces[Index], &AnyMemory)) {
      if (AnyMemory) {
        AsciiPrint("ERROR: The %a 0x%lX-0x%lX lies outside the system memory of the device tree.\n",
                   Pieces[Index].Name, Pieces[Index].Start, Pieces[Index].End);
      }
      Violated = TRUE;
    }
  }
  if (!AnyMemory) {
    AsciiPrint("ERROR: The device tree describes no system memory.\n");
  }
  for (UINTN First = 0; First < Count; First++) {
    for (UINTN Second = First + 1; Second < Count; Second++) {
      if (Overlap(Pieces[First], Pieces[Second])) {
        AsciiPrint("ERROR: The %a 0x%lX-0x%lX overlaps the %a 0x%lX-0x%lX.\n", Pieces[Second].Name,
                   Pieces[Second].Start, Pieces[Second].End, Pieces[First].Name, Pieces[First].Start,
                   Pieces[First].End);
        Violated = TRUE;
      }
    }
  }
  ForEachReservation(Tree, [&](UINT64 Base, UINT64 Size) {
    // A reservation past the top of the address space reserves up to it.
    Range Reserved = {Base, Base + Size < Base ? MAX_UINT64 : Base + Size, "reserved memory"};
    for (UINTN Index = 0; Index < Count; Index++) {
      if (Overlap(Pieces[Index], Reserved)) {
        AsciiPrint("ERROR: The %a 0x%lX-0x%lX overlaps reserved memory 0x%lX-0x%lX.\n", Pieces[Index].Name,
                   Pieces[Index].Start, Pieces[Index].End, Reserved.Start, Reserved.End);
        Violated = TRUE;
      }
    }
  });
  return Violated ? EFI_LOAD_ERROR : EFI_SUCCESS;
}
