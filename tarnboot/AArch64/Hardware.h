// What the kernel start touches of the processor and the board. The
// AArch64 image implements these in arch/aarch64 (Hardware.cpp,
// CacheMmu.S); host tests link models of them (hostfw/platform) that
// record what was done, so the product code above is the same on both.
#pragma once

#include "uefi/Base.h"

// The boot core's affinity register (MPIDR_EL1).
UINT64 ArmReadMpidr();

// The memory model feature register (ID_AA64MMFR0_EL1): which translation
// granules (page sizes) the processor supports.
UINT64 ArmReadMmfr0();

// 32-bit device register access (GIC distributor, PL011, core mailboxes).
VOID ArmMmioWrite32(UINT64 Address, UINT32 Value);
UINT32 ArmMmioRead32(UINT64 Address);

// The architectural timer: count (CNTPCT_EL0) and frequency in Hz
// (CNTFRQ_EL0).
UINT64 ArmReadCounter();
UINT64 ArmCounterFrequency();

// At the current exception level: cleans the data cache to the point of
// coherency, disables and invalidates it, disables and invalidates the
// instruction cache, disables the MMU and invalidates the TLBs. Touches no
// memory while it runs, so nothing written between the clean and the
// invalidate can be lost. Only after the boot services are left.
// (Assembly on AArch64, hence the C names.)
extern "C" VOID ArmDisableCachesAndMmu();

// Waits for events for ever: where the boot core stays when there is
// nowhere left to go.
[[noreturn]] VOID ArmParkCore();

// Branches to Entry with x0 to x3 as given. Never returns: should the
// kernel come back, the core spins.
extern "C" [[noreturn]] VOID ArmJumpToKernel(UINT64 X0, UINT64 X1, UINT64 X2, UINT64 X3, UINT64 Entry);
