// Entry, request parsing and messages of the kernel boot application.
#pragma once

#include "uefi/Hii.h"
#include "uefi/Uefi.h"

// Package-list GUID under which the messages are registered.
inline constexpr EFI_GUID gTarnbootPackageListGuid = {
    0x3C1F6E2A, 0x8B47, 0x4D15, {0x9E, 0x62, 0x0A, 0xD4, 0x71, 0xB5, 0x2C, 0x93}};

// MachineType when no -a was given: the device-tree boot.
inline constexpr UINTN kNoMachineType = 0xFFFFFFFF;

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

// The boot request from the boot manager's load options of ImageHandle:
//   KernelDevicePath [-f InitrdDevicePath] [-a MachineType | -d FdtDevicePath] [-c CommandLine]
// The text ends at its NUL or at LoadOptionsSize, whichever comes first.
// The four texts are new pool strings the caller frees (absent ones null);
// MachineType is kNoMachineType without -a. On failure every output is
// released and cleared; the failure's message has been printed. Options
// that are only "-h" or "-?" print the usage: EFI_SUCCESS without a Kernel.
[[nodiscard]] EFI_STATUS ParseLoadOptions(EFI_HANDLE ImageHandle, CHAR16 **Kernel, CHAR16 **Fdt, CHAR16 **Initrd,
                                          CHAR16 **CommandLine, UINTN *MachineType);

// The next word of load-option text at *Cursor: spaces (U+0020 only)
// separate words, double quotes group, a caret makes the next character
// literal. *Token is a new pool string; *Cursor is left on the space or
// NUL that ended it. EFI_NOT_FOUND: nothing left; EFI_OUT_OF_RESOURCES.
[[nodiscard]] EFI_STATUS NextLoadOptionToken(const CHAR16 **Cursor, CHAR16 **Token);

// The same request from the shell's argument list (see the usage text).
// With -h or -? only the usage is printed: EFI_SUCCESS without a Kernel.
[[nodiscard]] EFI_STATUS ParseShellArguments(EFI_HANDLE ImageHandle, CHAR16 **Kernel, CHAR16 **Fdt,
                                             CHAR16 **Initrd, CHAR16 **CommandLine, UINTN *MachineType);

// Prints message MessageId formatted with the arguments, cut to 79
// characters. EFI_OUT_OF_RESOURCES when the message cannot be found (then
// nothing is printed); callers have nothing better to do on failure and
// ignore the result.
EFI_STATUS PrintMessage(UINTN MessageId, ...);
// Prints the usage text line by line; nothing when it cannot be found.
VOID PrintUsage();

// Frees the four texts of a request and clears them: what both parsers
// do with their outputs on failure.
VOID ReleaseRequestTexts(CHAR16 **Kernel, CHAR16 **Fdt, CHAR16 **Initrd, CHAR16 **CommandLine);

// For the message helpers: the registered package, null when none.
VOID SetMessagePackage(EFI_HII_HANDLE Handle);
