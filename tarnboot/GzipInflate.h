// gzip streams (RFC 1952) as compressed kernels come: recognised by their
// first bytes and inflated whole into a buffer the caller placed, with
// the stream's own checks (header, data, CRC-32 and size) applied; and the
// CRC-32 that gzip and U-Boot legacy images share.
#pragma once

#include "uefi/Uefi.h"

// Smallest gzip stream: a 10-byte header, an empty block, the 8-byte trailer.
inline constexpr UINTN kGzipMinimumSize = 20;

// True when Size bytes at Buffer start as a gzip stream of the deflate
// method (1F 8B 08) and are long enough to be one.
BOOLEAN IsGzipStream(const VOID *Buffer, UINTN Size);

// The inflated size the stream's trailer announces (its last four bytes,
// the size modulo 2^32). Only for a buffer IsGzipStream accepts.
UINT32 GzipAnnouncedSize(const VOID *Buffer, UINTN Size);

// Inflates the single gzip member that makes up all of In into Out, which
// has room for OutSize bytes. EFI_SUCCESS with *Written; EFI_BUFFER_TOO_SMALL
// when the output does not fit; EFI_LOAD_ERROR for a damaged or truncated
// stream (its CRC-32 or size included); EFI_OUT_OF_RESOURCES when the
// decompressor cannot be had. Out may be partly written on failure.
[[nodiscard]] EFI_STATUS InflateGzip(const VOID *In, UINTN InSize, VOID *Out, UINTN OutSize, UINTN *Written);

// The CRC-32 of Size bytes at Buffer (the polynomial of gzip, zlib and
// U-Boot legacy images).
UINT32 Crc32(const VOID *Buffer, UINTN Size);

// For a stream whose announced size finds no room: inflates it into the
// largest scratch pages (at most Announced bytes) the firmware gives, and
// is TRUE when it proves corrupt or truncated before they are full. A
// truncated file ends in compressed data, so its "announced" size is
// garbage. FALSE when it cannot tell; nothing stays allocated.
BOOLEAN IsGzipStreamDamaged(const VOID *In, UINTN InSize, UINT64 Announced);
