// The block I/O protocol and the media record it points to.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gEfiBlockIoProtocolGuid = {
    0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

#define EFI_BLOCK_IO_PROTOCOL_REVISION 0x00010000
#define EFI_BLOCK_IO_PROTOCOL_REVISION2 0x00020001
// Major version in the high half and minor in the low half, giving 0x0002001F, so a plain numeric
// comparison orders the three revisions.
#define EFI_BLOCK_IO_PROTOCOL_REVISION3 ((2 << 16) | 31)

// The last three members exist from revision 2 on.
struct EFI_BLOCK_IO_MEDIA {
  // Changes when the medium is replaced. Reads and writes pass the value they expect, so a stale
  // one is refused with EFI_MEDIA_CHANGED instead of reaching the wrong disk.
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  // Three padding bytes precede this field, because the five flags end at offset 9.
  UINT32 BlockSize;
  // Required buffer alignment in bytes, a power of two; 0 and 1 both mean no requirement.
  UINT32 IoAlign;
  // Inclusive address of the last block, so the capacity is (LastBlock + 1) * BlockSize: 2047 with
  // 512-byte blocks is 1 MiB.
  EFI_LBA LastBlock;
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  UINT32 OptimalTransferLengthGranularity;
};
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, RemovableMedia) == 4);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, WriteCaching) == 8);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, IoAlign) == 16);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LowestAlignedLba) == 32);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, OptimalTransferLengthGranularity) == 44);

// BufferSize must be a multiple of the media's BlockSize.
struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_STATUS(EFIAPI *Reset)(IN EFI_BLOCK_IO_PROTOCOL *This, IN BOOLEAN ExtendedVerification);
  // Lba counts blocks but BufferSize counts bytes: with 512-byte blocks, 4096 bytes at Lba 8 cover
  // blocks 8 to 15.
  EFI_STATUS(EFIAPI *ReadBlocks)
  (IN EFI_BLOCK_IO_PROTOCOL *This, IN UINT32 MediaId, IN EFI_LBA Lba, IN UINTN BufferSize, OUT VOID *Buffer);
  EFI_STATUS(EFIAPI *WriteBlocks)
  (IN EFI_BLOCK_IO_PROTOCOL *This, IN UINT32 MediaId, IN EFI_LBA Lba, IN UINTN BufferSize,
   IN const VOID *Buffer);
  // Needed after writes when WriteCaching is set, as data may still be held in the device's cache.
  EFI_STATUS(EFIAPI *FlushBlocks)(IN EFI_BLOCK_IO_PROTOCOL *This);
};
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, ReadBlocks) == 24);
