// The boot request from the UEFI Shell's argument list.
#pragma once

#include "uefi/Uefi.h"

// The request ParseLoadOptions reads (tarnboot/LoadOptions.h), from the
// shell's argument list of ImageHandle instead (see the usage text), with
// the same outputs and the same release on failure. With -h or -? only
// the usage is printed: EFI_SUCCESS without a Kernel.
[[nodiscard]] EFI_STATUS ParseShellArguments(EFI_HANDLE ImageHandle, CHAR16 **Kernel, CHAR16 **Fdt,
                                             CHAR16 **Initrd, CHAR16 **CommandLine, UINTN *MachineType);
