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
// Performance (optional: without it only the total, 0) and their total in
// milliseconds of the performance counter to the PL011 at SerialBase.
// Calls no boot service.
VOID ReportBootTimes(PLATFORM_PERFORMANCE_PROTOCOL *Performance, UINT64 SerialBase);

// The secondary-core stub: 64 bytes of AArch64 code, then two 64-bit
// words: at byte 64 the address of the first mailbox slot, at byte 72 the
// stride (tarnboot/SpinTable.h). The slots follow the stub.
inline constexpr UINTN kSecondaryCoreStubSize = 80;
inline constexpr UINTN kStubSlotsWordOffset = 64;
inline constexpr UINTN kStubStrideWordOffset = 72;
extern const UINT32 SecondaryCoreStub[kSecondaryCoreStubSize / sizeof(UINT32)];
