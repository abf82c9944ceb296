// The spin-table slots the secondary cores wait on. Three parties must
// agree on a core's slot: the parked code, which knows only its own
// affinity register; the device tree, whose cpu-release-addr tells the
// kernel where to write; and the core record, rewritten to point at it.
// All three use SpinTableSlot.
#pragma once

#include "uefi/ConfigTables.h"
#include "uefi/Uefi.h"

// The slots: one 64-bit word per affinity, slot Aff0 + Stride * Aff1 from
// First, Aff0 and Aff1 the 8-bit fields of MPIDR that the core records
// hold as CoreId and ClusterId. Every one of the Count slots starts 0,
// including those of cores the table leaves out between its clusters.
struct SpinTableSlots {
  EFI_PHYSICAL_ADDRESS First = 0;  // 0: no slots (no stub could be placed)
  UINT64 Stride = 0;               // the largest Aff0 of the table + 1
  UINT64 Count = 0;                // (the largest Aff1 + 1) * Stride
};

// Stride and Count for the cores of Table; First stays 0. At most
// 256 * 256 slots, since both fields are 8 bits.
inline SpinTableSlots SpinTableLayout(const CpuCoreTable &Table) {
  UINT64 Cores = 0;
  UINT64 Clusters = 0;
  for (UINT64 Index = 0; Index < Table.NumberOfEntries; Index++) {
    const CpuCoreRecord &Core = Table.Cores[Index];
    Cores = (Core.CoreId & 0xFF) >= Cores ? (Core.CoreId & 0xFF) + 1 : Cores;
    Clusters = (Core.ClusterId & 0xFF) >= Clusters ? (Core.ClusterId & 0xFF) + 1 : Clusters;
  }
  SpinTableSlots Slots;
  Slots.Stride = Cores;
  Slots.Count = Cores * Clusters;
  return Slots;
}

// The address of Core's slot.
inline EFI_PHYSICAL_ADDRESS SpinTableSlot(const SpinTableSlots &Slots, const CpuCoreRecord &Core) {
  return Slots.First + sizeof(UINT64) * ((Core.CoreId & 0xFF) + Slots.Stride * (Core.ClusterId & 0xFF));
}
