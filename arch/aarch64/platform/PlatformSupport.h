// Platform support for the emulated board: what the board's firmware lacks
// and the boot images need, installed by a resident boot-service driver
// (PlatformSupport.efi) before them.
#pragma once

#include "uefi/Dpc.h"
#include "uefi/Uefi.h"

// Builds the PI hand-off block list from the firmware's memory map (a
// handoff table, one system-memory resource descriptor per coalesced RAM
// range, the end HOB) and publishes it as the gEfiHobListGuid table. The
// list's pages stay allocated for the life of the boot services.
[[nodiscard]] EFI_STATUS InstallHobList();

// The deferred procedure call service; one instance for the whole boot.
// InitializeDpc (at TPL_APPLICATION, before the protocol is published)
// sets up the queues and the entry reserve used at raised levels.
void InitializeDpc();
extern EFI_DPC_PROTOCOL gPlatformDpc;
