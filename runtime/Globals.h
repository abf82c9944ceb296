// The firmware tables an image works with, set once at its entry.
#pragma once

#include "uefi/Uefi.h"

extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;

// Records the tables; the first call an image's entry makes.
void RuntimeInitialize(EFI_SYSTEM_TABLE *SystemTable);
