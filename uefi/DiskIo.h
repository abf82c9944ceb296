// The disk I/O protocol: byte-addressed access on top of block I/O.
#pragma once

#include "uefi/Base.h"

// Declares the GUID and the two-call table through which a caller moves BufferSize bytes to or
// from byte Offset of the medium named by MediaId.
inline constexpr EFI_GUID gEfiDiskIoProtocolGuid = {
    0xCE345171, 0xBA0B, 0x11D2, {0x8E, 0x4F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

#define EFI_DISK_IO_PROTOCOL_REVISION 0x00010000

struct EFI_DISK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *ReadDisk)
  (IN EFI_DISK_IO_PROTOCOL *This, IN UINT32 MediaId, IN UINT64 Offset, IN UINTN BufferSize, OUT VOID *Buffer);
  EFI_STATUS(EFIAPI *WriteDisk)
  (IN EFI_DISK_IO_PROTOCOL *This, IN UINT32 MediaId, IN UINT64 Offset, IN UINTN BufferSize,
   IN const VOID *Buffer);
};
// Three 8-byte members, which holds only with 64-bit pointers.
static_assert(sizeof(EFI_DISK_IO_PROTOCOL) == 24);
