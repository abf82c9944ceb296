// The AArch64 device-tree boot, and the pieces of it that tests check on
// their own: leaving the boot services, the boot-time summary and the
// secondary-core stub.
#pragma once

#include "tarnboot/Performance.h"
#include "uefi/Uefi.h"

// Loads kernel, RAM disk (optional) and device tree (optional: without
// one the firmware's published tree is used), prepares the tree, leaves
// the boot services and jumps to the kernel. Returns only on failure,
// after printing its own message and releasing every page of this boot.
// CommandLine (optional) is ASCII.
[[nodiscard]] EFI_STATUS BootWithDeviceTree(EFI_PHYSICAL_ADDRESS SystemMemoryBase,
                                            const EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                                            const EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath,
                                            const EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath,
                                            const CHAR8 *CommandLine);

// Reads the memory map and calls ExitBootServices with its key; a stale
// key (EFI_INVALID_PARAMETER) is tried again a few times, reading the map
// into the same pages, any other failure at once. *ExitCalled tells
// whether ExitBootServices was called at all. EFI_SUCCESS: the boot
// services are gone and the map's pages are left to the kernel. A failure
// with *ExitCalled FALSE: the map could not be read and nothing changed.
// A failure with *ExitCalled TRUE: the firmware refused, and from now on
// only GetMemoryMap and ExitBootServices may be called; the map's pages
// stay allocated.
[[nodiscard]] EFI_STATUS LeaveBootServices(BOOLEAN *ExitCalled);

// Room for the boot-time summary and for one of its lines.
inline constexpr UINTN kBootTimesTextSize = 400;
inline constexpr UINTN kBootTimesLineSize = 100;

// Formats the boot-time summary into Text (Size bytes, at least
// kBootTimesLineSize): the durations of the "PEI", "DXE" and "BDS"
// measurements of Performance and their total, in milliseconds of the
// performance counter; empty without a measurement (no Performance, or
// none of those phases), when they add up to no time at all, or without
// a counter frequency. Phase lines that do not fit are left out; the total
// always fits. Called while the boot services run; the text is written to
// the serial port after.
VOID FormatBootTimes(PLATFORM_PERFORMANCE_PROTOCOL *Performance, CHAR8 *Text, UINTN Size);

// The secondary-core stub: 64 bytes of AArch64 code, then two 64-bit
// words: at byte 64 the address of the first mailbox slot, at byte 72 the
// stride (tarnboot/SpinTable.h). The slots follow the stub.
inline constexpr UINTN kSecondaryCoreStubSize = 80;
inline constexpr UINTN kStubSlotsWordOffset = 64;
inline constexpr UINTN kStubStrideWordOffset = 72;
extern const UINT32 SecondaryCoreStub[kSecondaryCoreStubSize / sizeof(UINT32)];
