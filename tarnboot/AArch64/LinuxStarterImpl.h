// Pieces of the AArch64 kernel start that tests and the image share:
// leaving the boot services, the boot-time summary and the secondary-core
// stub. BootWithDeviceTree itself is declared in tarnboot/LinuxStarter.h.
#pragma once

#include "tarnboot/Performance.h"
#include "uefi/Uefi.h"

// Reads the memory map and calls ExitBootServices until it succeeds. The
// map's pages are left to the kernel.
VOID LeaveBootServices();

// Writes the durations of the "PEI", "DXE" and "BDS" measurements of
// Performance (optional: without it only the total, 0) and their total in
// milliseconds of the performance counter to the debug serial port.
// Calls no boot service.
VOID ReportBootTimes(PLATFORM_PERFORMANCE_PROTOCOL *Performance);

// The secondary-core stub: 80 bytes of AArch64 code; the 64-bit word at
// byte 72 holds the address of the first mailbox slot, and the slots (one
// 64-bit word per core record) follow the stub, 8-byte aligned.
inline constexpr UINTN kSecondaryCoreStubSize = 80;
inline constexpr UINTN kStubSlotsWordOffset = 72;
extern const UINT32 SecondaryCoreStub[kSecondaryCoreStubSize / sizeof(UINT32)];
