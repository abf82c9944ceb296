// Starting the kernel: the device-tree boot and the ATAG boot.
#pragma once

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

// The ATAG boot; not available on AArch64: says so and what to do
// instead, and returns EFI_UNSUPPORTED.
[[nodiscard]] EFI_STATUS BootWithAtags(EFI_PHYSICAL_ADDRESS SystemMemoryBase,
                                       const EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                                       const EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath, const CHAR8 *CommandLine,
                                       UINTN MachineType);

// What LoaderEntry calls for the device-tree boot: BootWithDeviceTree,
// unless a host test has put a recorder here to see the request.
typedef EFI_STATUS (*DEVICE_TREE_BOOT)(EFI_PHYSICAL_ADDRESS SystemMemoryBase,
                                       const EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                                       const EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath,
                                       const EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath, const CHAR8 *CommandLine);
extern DEVICE_TREE_BOOT gDeviceTreeBoot;
