// The kernel file and where it goes: an arm64 Image (its header says how
// far above a 2 MiB boundary it starts, how much memory it uses beyond the
// file and where it may be placed), the same gzip-compressed, or a U-Boot
// legacy image of either. Anything else is refused before anything is
// placed.
#pragma once

#include "tarnboot/BdsFilePath.h"
#include "uefi/Uefi.h"

// The arm64 Image header, the first 64 bytes of the file; every field is
// little-endian.
#pragma pack(push, 1)
struct ARM64_IMAGE_HEADER {
  UINT32 Code0;
  UINT32 Code1;
  UINT64 TextOffset;  // image start above a 2 MiB-aligned base
  UINT64 ImageSize;   // memory the kernel uses from its start; 0: an old kernel
  UINT64 Flags;
  UINT64 Res2;
  UINT64 Res3;
  UINT64 Res4;
  UINT32 Magic;  // kArm64ImageMagic
  UINT32 Res5;
};
#pragma pack(pop)
static_assert(sizeof(ARM64_IMAGE_HEADER) == 64);
static_assert(__builtin_offsetof(ARM64_IMAGE_HEADER, Magic) == 0x38);

inline constexpr UINT32 kArm64ImageMagic = 0x644D5241;  // "ARM\x64"
// Flags: bit 0 big-endian; bits 1-2 page size (0 unspecified, 1 4 KiB,
// 2 16 KiB, 3 64 KiB); bit 3 set: the 2 MiB base may be anywhere in
// memory, clear: as low as possible.
inline constexpr UINT64 kImageFlagBigEndian = 1u << 0;
inline constexpr UINT64 kImagePageSizeShift = 1;
inline constexpr UINT64 kImagePageSizeMask = 3;
inline constexpr UINT64 kImageFlagAnywhere = 1u << 3;
// A header whose image_size is 0 predates these fields: its kernel
// starts this far above the boundary and uses the file's size.
inline constexpr UINT64 kOldKernelTextOffset = 0x80000;

enum KERNEL_FORMAT {
  KernelArm64Image,
  KernelGzipImage,  // an arm64 Image inside a gzip stream
  KernelUbootLegacy,
};

// The U-Boot legacy image header, the first 64 bytes of such a file; its
// numbers are big-endian. The payload follows it.
#pragma pack(push, 1)
struct UBOOT_LEGACY_HEADER {
  UINT32 Magic;      // 27 05 19 56
  UINT32 HeaderCrc;  // CRC-32 of the header with this field 0
  UINT32 Time;
  UINT32 Size;  // the payload's bytes
  UINT32 Load;
  UINT32 Entry;
  UINT32 DataCrc;  // CRC-32 of the payload
  UINT8 Os;
  UINT8 Arch;
  UINT8 Type;
  UINT8 Compression;
  UINT8 Name[32];
};
#pragma pack(pop)
static_assert(sizeof(UBOOT_LEGACY_HEADER) == 64);
static_assert(__builtin_offsetof(UBOOT_LEGACY_HEADER, Os) == 28);

// The header values a Linux kernel for this processor has (as mkimage
// writes them for -O linux -A arm64 -T kernel or kernel_noload, and -C
// none or gzip).
inline constexpr UINT8 kUbootOsLinux = 5;
inline constexpr UINT8 kUbootArchArm64 = 22;
inline constexpr UINT8 kUbootTypeKernel = 2;
inline constexpr UINT8 kUbootTypeKernelNoLoad = 14;
inline constexpr UINT8 kUbootCompressionNone = 0;
inline constexpr UINT8 kUbootCompressionGzip = 1;

// The payload of a legacy image, once its header is checked.
struct LegacyPayload {
  UINT32 Size;
  UINT32 DataCrc;
  BOOLEAN Gzip;  // a gzip stream of an arm64 Image; else the Image itself
};

// What the header asks of the placement, once checked.
struct KernelLayout {
  UINT64 TextOffset;
  UINT64 ImageSize;  // the footprint from the image start, at least the file
  BOOLEAN Anywhere;  // flag bit 3
};

// The kernel where it runs. The pages [Pages, Pages + PageCount pages)
// belong to the boot; they hold the image at Image and its footprint.
struct PlacedKernel {
  EFI_PHYSICAL_ADDRESS Pages = 0;
  UINTN PageCount = 0;
  EFI_PHYSICAL_ADDRESS Image = 0;  // first byte of the arm64 Image as placed
  UINT64 Footprint = 0;            // bytes from Image the kernel may use
  UINT64 TextOffset = 0;           // Image - its 2 MiB-aligned base
  UINT64 Entry = 0;                // where the kernel starts: Image
};

// Tells what a file of Size bytes is from its first bytes at File (the
// first 64 are read, fewer when the file is shorter). EFI_LOAD_ERROR,
// with its message printed, for a file that is none of the three, or a
// legacy header with no payload after it.
[[nodiscard]] EFI_STATUS IdentifyKernel(const VOID *File, UINTN Size, KERNEL_FORMAT *Format);

// Checks the legacy header at the start of a file of FileSize bytes: its
// CRC-32, that it is a Linux kernel for arm64, a payload of no compression
// or gzip, and that the file holds the whole payload. Each refusal has
// its own message printed: EFI_CRC_ERROR for a damaged header,
// EFI_UNSUPPORTED for a compression Tarnboot lacks, EFI_LOAD_ERROR for
// the rest. The payload's own CRC-32 is checked where it
// is read (CheckLegacyPayload).
[[nodiscard]] EFI_STATUS CheckLegacyHeader(const UBOOT_LEGACY_HEADER &Header, UINT64 FileSize,
                                           LegacyPayload *Payload);

// The payload's CRC-32 against its header's; EFI_CRC_ERROR with the
// message printed when they differ.
[[nodiscard]] EFI_STATUS CheckLegacyPayload(const VOID *Bytes, const LegacyPayload &Payload);

// Checks an arm64 Image header for a file of FileSize bytes: a big-endian
// kernel or a page size the processor lacks is refused (EFI_UNSUPPORTED),
// a file larger than the footprint it declares too (EFI_BUFFER_TOO_SMALL);
// each with its message printed.
[[nodiscard]] EFI_STATUS CheckImageHeader(const ARM64_IMAGE_HEADER &Header, UINT64 FileSize, KernelLayout *Layout);

// Places the kernel file loaded at File (Size bytes in whole pages the
// loader allocated) where its header asks: the 2 MiB-aligned base as low
// as possible from SystemMemoryBase, or, for a kernel that may go
// anywhere, where the file already is when that serves, else in the 2 MiB
// block of SystemMemoryBase, else as high as fits below SystemMemoryBase +
// ImageCeilingOffset, else as high as fits. The whole footprint is
// allocated (EfiBootServicesCode). A compressed kernel is inflated into
// it. A legacy image is placed by the arm64 Image it carries (inflated
// first when it is gzip).
// Takes the file's pages over on every path: the footprint keeps those it
// uses, the rest are released. On failure nothing stays allocated and the
// message has been printed.
[[nodiscard]] EFI_STATUS PlaceKernel(EFI_PHYSICAL_ADDRESS SystemMemoryBase, EFI_PHYSICAL_ADDRESS File, UINTN Size,
                                     PlacedKernel *Kernel);

// Reads the kernel through Reader into the place PlaceKernel would give
// it (a kernel that may go anywhere goes to the first 2 MiB block of
// SystemMemoryBase when that serves). An arm64 Image, or the payload of a
// legacy image of one, is read once, straight into its footprint, after
// its header; a compressed kernel is read into pages of its own and
// inflated into its place, and those pages go. On failure nothing stays
// allocated and the message has been printed.
[[nodiscard]] EFI_STATUS ReadKernel(EFI_PHYSICAL_ADDRESS SystemMemoryBase, FileReader *Reader, PlacedKernel *Kernel);

// Releases the kernel's pages; accepts a kernel never placed.
VOID ReleaseKernel(PlacedKernel *Kernel);
