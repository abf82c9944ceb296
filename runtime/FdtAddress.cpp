#include "runtime/FdtAddress.h"

#include <libfdt.h>

namespace {

// The root node of every tree.
constexpr int kRootOffset = 0;

// Cell count Name of Node as the kernel reads it: the property when it is
// one of 1 and 2, else Default (what the kernel assumes without one).
int CellCount(const VOID *Fdt, int Node, const CHAR8 *Name, int Default) {
  int Length = 0;
  const fdt32_t *Value = (const fdt32_t *)fdt_getprop(Fdt, Node, Name, &Length);
  if (Value == nullptr || Length != (int)sizeof(fdt32_t)) {
    return Default;
  }
  UINT32 Cells = fdt32_ld(Value);
  return Cells == 1 || Cells == 2 ? (int)Cells : -1;
}

}  // namespace

UINT64 FdtReadCells(const VOID *Cells, int Count) {
  const fdt32_t *Cell = (const fdt32_t *)Cells;
  UINT64 Value = 0;
  for (int Index = 0; Index < Count; Index++) {
    Value = (Value << 32) | fdt32_ld(&Cell[Index]);
  }
  return Value;
}

int FdtRootAddressCells(const VOID *Tree) { return CellCount(Tree, kRootOffset, "#address-cells", 1); }
int FdtRootSizeCells(const VOID *Tree) { return CellCount(Tree, kRootOffset, "#size-cells", 1); }
int FdtChildAddressCells(const VOID *Tree, int Node) { return CellCount(Tree, Node, "#address-cells", 2); }
int FdtChildSizeCells(const VOID *Tree, int Node) { return CellCount(Tree, Node, "#size-cells", 1); }

BOOLEAN TranslatedRegAddress(const VOID *Tree, int Node, UINT64 *Address) {
  int Parent = fdt_parent_offset(Tree, Node);
  if (Parent < 0) {
    return FALSE;
  }
  int AddressCells = Parent == 0 ? FdtRootAddressCells(Tree) : FdtChildAddressCells(Tree, Parent);
  int Length = 0;
  const fdt32_t *Reg = (const fdt32_t *)fdt_getprop(Tree, Node, "reg", &Length);
  if (Reg == nullptr || AddressCells < 1 || AddressCells > 2 || Length < AddressCells * 4) {
    return FALSE;
  }
  UINT64 Value = FdtReadCells(Reg, AddressCells);
  // Up the buses: each maps its children's addresses into its parent's.
  for (int Bus = Parent; Bus != 0;) {
    int Above = fdt_parent_offset(Tree, Bus);
    if (Above < 0) {
      return FALSE;
    }
    const fdt32_t *Ranges = (const fdt32_t *)fdt_getprop(Tree, Bus, "ranges", &Length);
    if (Ranges == nullptr) {
      return FALSE;
    }
    int ChildCells = FdtChildAddressCells(Tree, Bus);
    int ParentCells = Above == 0 ? FdtRootAddressCells(Tree) : FdtChildAddressCells(Tree, Above);
    int SizeCells = FdtChildSizeCells(Tree, Bus);
    if (Length != 0) {  // an empty "ranges" maps one to one
      if (ChildCells < 1 || ChildCells > 2 || ParentCells < 1 || ParentCells > 2 || SizeCells < 1 || SizeCells > 2) {
        return FALSE;
      }
      int Stride = ChildCells + ParentCells + SizeCells;
      BOOLEAN Mapped = FALSE;
      for (int At = 0; (At + Stride) * 4 <= Length && !Mapped; At += Stride) {
        UINT64 Child = FdtReadCells(Ranges + At, ChildCells);
        UINT64 ParentBase = FdtReadCells(Ranges + At + ChildCells, ParentCells);
        UINT64 Size = FdtReadCells(Ranges + At + ChildCells + ParentCells, SizeCells);
        if (Value >= Child && Value - Child < Size) {
          Value = ParentBase + (Value - Child);
          Mapped = TRUE;
        }
      }
      if (!Mapped) {
        return FALSE;
      }
    }
    Bus = Above;
  }
  *Address = Value;
  return TRUE;
}
