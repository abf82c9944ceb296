// The boot request from the boot manager's load options, and what the
// shell's parser (tarnboot/ShellArguments.h) shares with it.
#pragma once

#include "uefi/Uefi.h"

// MachineType when no -a was given: the device-tree boot.
inline constexpr UINTN kNoMachineType = 0xFFFFFFFF;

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

// Frees the four texts of a request and clears them: what both parsers
// do with their outputs on failure.
VOID ReleaseRequestTexts(CHAR16 **Kernel, CHAR16 **Fdt, CHAR16 **Initrd, CHAR16 **CommandLine);
