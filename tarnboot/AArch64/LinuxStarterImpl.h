// Pieces of the AArch64 kernel start that tests and the image share:
// leaving the boot services, the boot-time summary and the secondary-core
// stub. BootWithDeviceTree itself is declared in tarnboot/LinuxStarter.h.
#pragma once

#include "tarnboot/Performance.h"
#include "uefi/Uefi.h"

// Reads the memory map and calls ExitBootServices with its key; a stale
// key (EFI_INVALID_PARAMETER) is tried again a few times, reading the map
// into the same pages, any other failure at once. EFI_SUCCESS: the boot
// services are gone and the map's pages are left to the kernel. On
// failure the map's pages are released and the status returned.
[[nodiscard]] EFI_STATUS LeaveBootServices();

// Writes the durations of the "PEI", "DXE" and "BDS" measurements of
// Performance and their total in milliseconds of the performance counter
// to the PL011 at SerialBase; nothing without a measurement (no
// Performance, or none of those phases), when they add up to no time at
// all, or without a counter frequency.
// Calls no boot service.
VOID ReportBootTimes(PLATFORM_PERFORMANCE_PROTOCOL *Performance, UINT64 SerialBase);

// The secondary-core stub: 80 bytes of AArch64 code; the 64-bit word at
// byte 72 holds the address of the first mailbox slot, and the slots (one
// 64-bit word per core record) follow the stub, 8-byte aligned.
inline constexpr UINTN kSecondaryCoreStubSize = 80;
inline constexpr UINTN kStubSlotsWordOffset = 72;
extern const UINT32 SecondaryCoreStub[kSecondaryCoreStubSize / sizeof(UINT32)];
