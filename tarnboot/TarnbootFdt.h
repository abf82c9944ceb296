// Preparing the flattened device tree handed to the kernel: a copy in a
// new, larger, aligned buffer with the command line, RAM disk, memory
// node, memory reservations and CPU nodes edited in.
#pragma once

#include "tarnboot/SpinTable.h"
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
// EFI_INVALID_PARAMETER: the tree's header is invalid, the tree is
// larger than what was loaded or it fails FdtCheckUntrusted (message
// printed; nothing allocated or released, outputs unchanged), or no tree
// was given.
[[nodiscard]] EFI_STATUS PrepareDeviceTree(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const CHAR8 *CommandLine,
                                           EFI_PHYSICAL_ADDRESS InitrdStart, UINTN InitrdSize,
                                           EFI_PHYSICAL_ADDRESS *FdtAddress, UINTN *FdtSize,
                                           BOOLEAN FdtOwnedByLoader);

// The tree the kernel gets and the pages of this boot that hold it.
struct PreparedTree {
  EFI_PHYSICAL_ADDRESS Address = 0;
  UINTN Size = 0;
  // The boot's pages under the tree: the new buffer, or after a fallback
  // the loaded tree's when the loader owns them. PageCount 0: the
  // firmware's tree, which the boot never releases.
  EFI_PHYSICAL_ADDRESS Pages = 0;
  UINTN PageCount = 0;
};

// PrepareDeviceTree for the kernel start: the tree loaded at LoadedTree
// (LoadedSize bytes), and the pages under the result reported so that a
// later failure can release them. Slots, when Slots.First is not 0, are
// the mailbox slots the secondary cores will wait on: each spin-table CPU
// node names its core's slot (SpinTableSlot) as its release address (the
// core records themselves are only rewritten once nothing can fail any
// more).
[[nodiscard]] EFI_STATUS PrepareKernelTree(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const CHAR8 *CommandLine,
                                           EFI_PHYSICAL_ADDRESS InitrdStart, UINTN InitrdSize,
                                           EFI_PHYSICAL_ADDRESS LoadedTree, UINTN LoadedSize,
                                           BOOLEAN FdtOwnedByLoader, const SpinTableSlots &Slots,
                                           PreparedTree *Tree);

// The status for a libfdt result: EFI_SUCCESS for 0 and above, otherwise
// the closest EFI status for the negative error (no space:
// EFI_BUFFER_TOO_SMALL, not found: EFI_NOT_FOUND, damaged or truncated
// tree or unknown version: EFI_INVALID_PARAMETER ...). Every libfdt error
// becomes a status here, where it enters.
EFI_STATUS FdtErrorToStatus(int FdtError);

// Checks a tree from outside (a file, the firmware's table, an Android
// image) whole before anything reads or edits it: the BufferSize bytes at
// Tree must hold the header and the whole tree, every tag of the
// structure block must lead to the next one further on, each property
// ending before it with its name inside the strings block the header
// declares, and each node having a name libfdt can read, and then
// libfdt's full check must pass (blocks, tags, nesting, names and
// strings). The walk comes first because on some property lengths
// libfdt's own tag walk, the full check's included, returns the same
// offset forever, the full check reads through a node name it cannot
// find, and it lets a version-16 tree's names run past the strings block
// that libfdt's copy of the tree keeps. 0, or the negative libfdt error.
int FdtCheckUntrusted(const VOID *Tree, UINTN BufferSize);

// True when the node has no "status" or one of "okay" and "ok", as the
// kernel reads it.
BOOLEAN FdtNodeAvailable(const VOID *Tree, int Node);

// The vendor table of the system table's configuration table Guid, or
// null when there is none.
VOID *FindConfigurationTable(const EFI_GUID &Guid);
