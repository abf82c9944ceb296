// The kernel boot application's entry, with what it sets up for the rest:
// the image handle, the messages' package list and the boot it calls.
#pragma once

#include "uefi/Uefi.h"

// Package-list GUID under which the messages are registered.
inline constexpr EFI_GUID gTarnbootPackageListGuid = {
    0x3C1F6E2A, 0x8B47, 0x4D15, {0x9E, 0x62, 0x0A, 0xD4, 0x71, 0xB5, 0x2C, 0x93}};

// The image handle of the running application, set first thing by
// LoaderEntry (leaving the boot services needs it).
extern EFI_HANDLE gTarnbootImageHandle;

// The application entry. On the device-tree path it normally never
// returns. Every failure ends with the line "Linux boot loader error -
// <status>."; asked only for the usage (-h), it prints that and succeeds.
EFI_STATUS EFIAPI LoaderEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// What LoaderEntry calls for the device-tree boot: BootWithDeviceTree,
// unless a host test has put a recorder here to see the request.
typedef EFI_STATUS (*DEVICE_TREE_BOOT)(EFI_PHYSICAL_ADDRESS SystemMemoryBase,
                                       const EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                                       const EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath,
                                       const EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath, const CHAR8 *CommandLine);
extern DEVICE_TREE_BOOT gDeviceTreeBoot;
