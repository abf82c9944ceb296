// Preparing the flattened device tree handed to the kernel: a copy in a
// new, larger, aligned buffer with the command line, RAM disk, memory
// node, memory reservations and CPU nodes edited in.
#pragma once

#include "uefi/ConfigTables.h"
#include "uefi/Uefi.h"

// Copies the tree at *FdtAddress (FdtLoadedSize bytes were loaded) into a
// new aligned buffer of boot-services data pages and edits it. Best
// effort: once the copy exists, an edit that cannot be made is skipped or,
// where the tree would be left inconsistent, the whole preparation falls
// back to the tree exactly as loaded.
//
// CommandLine (ASCII, optional) becomes chosen/bootargs; InitrdSize 0
// means no RAM disk. FdtOwnedByLoader says the loaded tree lies in pages
// the caller allocated: they are released when the new tree replaces it.
// A tree the firmware published is never released.
//
// EFI_SUCCESS: *FdtAddress and *FdtSize name the tree the kernel gets
// (the new one, or after a fallback the loaded one with its total size).
// EFI_INVALID_PARAMETER: the tree's header is invalid or the tree is
// larger than what was loaded (message printed; nothing allocated or
// released, outputs unchanged), or no tree was given.
[[nodiscard]] EFI_STATUS PrepareDeviceTree(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const CHAR8 *CommandLine,
                                           EFI_PHYSICAL_ADDRESS InitrdStart, UINTN InitrdSize,
                                           EFI_PHYSICAL_ADDRESS *FdtAddress, UINTN *FdtSize,
                                           BOOLEAN FdtOwnedByLoader);

// The status for a libfdt result: EFI_SUCCESS for 0 and above, otherwise
// the closest EFI status for the negative error (no space:
// EFI_BUFFER_TOO_SMALL, not found: EFI_NOT_FOUND, damaged or truncated
// tree or unknown version: EFI_INVALID_PARAMETER ...).
EFI_STATUS FdtErrorToStatus(int FdtError);

// The vendor table of the system table's configuration table Guid, or
// null when there is none.
VOID *FindConfigurationTable(const EFI_GUID &Guid);
