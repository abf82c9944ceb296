// The kernel file and where it goes: an arm64 Image (its header says how
// far above a 2 MiB boundary it starts, how much memory it uses beyond the
// file and where it may be placed), the same gzip-compressed, or a U-Boot
// legacy image. Anything else is refused before anything is placed.
#pragma once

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
  EFI_PHYSICAL_ADDRESS Image = 0;  // first byte of the file as placed
  UINT64 Footprint = 0;            // bytes from Image the kernel may use
  UINT64 TextOffset = 0;           // Image - its 2 MiB-aligned base
  UINT64 Entry = 0;                // Image, or past a legacy header
  BOOLEAN Legacy = FALSE;
};

// Tells what Size bytes at File are. EFI_LOAD_ERROR, with its message
// printed, for a file that is none of the three, or a legacy header with
// no payload after it.
[[nodiscard]] EFI_STATUS IdentifyKernel(const VOID *File, UINTN Size, KERNEL_FORMAT *Format);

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
// it. A legacy image is placed as a kernel of KernelLoadOffset and its
// file's size that may go anywhere.
// Takes the file's pages over on every path: the footprint keeps those it
// uses, the rest are released. On failure nothing stays allocated and the
// message has been printed.
[[nodiscard]] EFI_STATUS PlaceKernel(EFI_PHYSICAL_ADDRESS SystemMemoryBase, EFI_PHYSICAL_ADDRESS File, UINTN Size,
                                     PlacedKernel *Kernel);

// Releases the kernel's pages; accepts a kernel never placed.
VOID ReleaseKernel(PlacedKernel *Kernel);
