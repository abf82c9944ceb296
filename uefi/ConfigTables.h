// Configuration tables this system reads from the system table: the
// flattened device tree and the platform's multiprocessor core table.
#pragma once

#include "uefi/Base.h"

// VendorTable points at the flattened device tree blob.
inline constexpr EFI_GUID gFdtTableGuid = {
    0xB1B621D5, 0xF19C, 0x41A5, {0x83, 0x0B, 0xD9, 0x15, 0x2C, 0x69, 0xAA, 0xE0}};
inline constexpr EFI_GUID gEfiDtbTableGuid = gFdtTableGuid;
#define EFI_DTB_TABLE_GUID gEfiDtbTableGuid

// VendorTable points at an CpuCoreTable.
inline constexpr EFI_GUID gPlatformCoreTableGuid = {
    0xA4EE0728, 0xE5D7, 0x4AC5, {0xB2, 0x1E, 0x65, 0x8E, 0xD8, 0x57, 0xE8, 0x34}};

// One core of the platform. The core identifier is
// (ClusterId << 8) | CoreId. MailboxSetAddress is the core's release
// mailbox register; the kernel start rewrites it to the address of the
// core's spin-table slot. The last three fields are the platform's own.
struct CpuCoreRecord {
  UINT32 ClusterId;
  UINT32 CoreId;
  UINT64 MailboxSetAddress;
  UINT64 MailboxGetAddress;
  UINT64 MailboxClearAddress;
  UINT64 MailboxClearValue;
};
static_assert(sizeof(CpuCoreRecord) == 40);
static_assert(offsetof(CpuCoreRecord, CoreId) == 4);
static_assert(offsetof(CpuCoreRecord, MailboxSetAddress) == 8);

// The core table. Only the core count and array are read here; what
// precedes them is platform data.
struct CpuCoreTable {
  UINT8 PlatformHeader[0x50];
  UINT64 NumberOfEntries;
  CpuCoreRecord *Cores;
};
static_assert(offsetof(CpuCoreTable, NumberOfEntries) == 0x50);
static_assert(offsetof(CpuCoreTable, Cores) == 0x58);
static_assert(sizeof(CpuCoreTable) == 0x60);
