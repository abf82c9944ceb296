// Recognising the kernel file and placing it by its header. Where the
// file can be read at any offset, its header is read first and the file
// once, straight into the footprint the header asks for. A file a loader
// delivers whole stays where it is when that is a right place, and is
// copied otherwise. A compressed kernel is inflated into a place chosen
// from its size and settled the same way.
#include "tarnboot/KernelImage.h"

#include "runtime/ByteOrder.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Print.h"
#include "runtime/ScopeGuard.h"
#include "tarnboot/AArch64/Hardware.h"
#include "tarnboot/GzipInflate.h"
#include "tarnboot/MemoryMap.h"
#include "tarnboot/BdsFilePath.h"
#include "tarnboot/TarnbootSettings.h"

namespace {

constexpr UINT64 kBlock = kKernelBlockSize;  // the 2 MiB the base is aligned to

// ID_AA64MMFR0_EL1 granule fields and the values that mean "supported".
constexpr unsigned kTGran4Shift = 28;   // 0 or 1 supported, 0xF not
constexpr unsigned kTGran64Shift = 24;  // 0 supported, 0xF not
constexpr unsigned kTGran16Shift = 20;  // 1 or 2 supported, 0 not

// Room the inflated kernel is first given beyond the size its gzip trailer
// announces: the kernel's own header, read only after inflating, asks for
// its memory beyond the file (bss, early page tables), which is rarely
// more than this.
UINT64 GuessedFootprint(UINT64 Inflated) { return Inflated + Inflated / 8 + kBlock; }

UINT64 AlignUp(UINT64 Value, UINT64 Alignment) { return (Value + Alignment - 1) & ~(Alignment - 1); }
UINT64 AlignDown(UINT64 Value, UINT64 Alignment) { return Value & ~(Alignment - 1); }

const CHAR8 *CompressionName(UINT8 Compression) {
  switch (Compression) {
    case 2:
      return "bzip2";
    case 3:
      return "lzma";
    case 4:
      return "lzo";
    case 5:
      return "lz4";
    case 6:
      return "zstd";
    default:
      return nullptr;
  }
}

BOOLEAN IsUbootLegacy(const VOID *File, UINTN Size) {
  UINT32 Magic;
  if (Size < kUbootHeaderSize) {
    return FALSE;
  }
  CopyMem(&Magic, File, sizeof(Magic));
  return Magic == kUbootMagicLe;
}

BOOLEAN HasImageMagic(const VOID *File, UINTN Size) {
  ARM64_IMAGE_HEADER Header;
  if (Size < sizeof(Header)) {
    return FALSE;
  }
  CopyMem(&Header, File, sizeof(Header));
  return Header.Magic == kArm64ImageMagic;
}

BOOLEAN PageSizeSupported(UINT64 PageSizeField, const CHAR8 **Name) {
  UINT64 Mmfr0 = ArmReadMmfr0();
  switch (PageSizeField) {
    case 1:
      *Name = "4 KiB";
      return ((Mmfr0 >> kTGran4Shift) & 0xF) != 0xF;
    case 2:
      *Name = "16 KiB";
      return ((Mmfr0 >> kTGran16Shift) & 0xF) != 0;
    case 3:
      *Name = "64 KiB";
      return ((Mmfr0 >> kTGran64Shift) & 0xF) != 0xF;
    default:  // unspecified: the kernel does not say, so nothing to refuse
      *Name = "unspecified";
      return TRUE;
  }
}

// The lowest 2 MiB-aligned base a kernel may take: the first at or above
// SystemMemoryBase.
UINT64 LowestBase(EFI_PHYSICAL_ADDRESS SystemMemoryBase) { return AlignUp(SystemMemoryBase, kBlock); }

// Pages [Start, End) the caller already holds for the kernel: free for
// its placement. Empty when Start == End.
struct OwnPages {
  UINT64 Start = 0;
  UINT64 End = 0;
};

// The page range a footprint of Layout at Base needs.
VOID FootprintPages(UINT64 Base, const KernelLayout &Layout, UINT64 *Start, UINT64 *End) {
  UINT64 Image = Base + Layout.TextOffset;
  *Start = AlignDown(Image, EFI_PAGE_SIZE);
  *End = AlignUp(Image + Layout.ImageSize, EFI_PAGE_SIZE);
}

// [Start, End) is free memory, or pages of Own.
BOOLEAN IsFree(const FirmwareMemoryMap &Map, UINT64 Start, UINT64 End, const OwnPages &Own) {
  UINT64 Cursor = Start;
  while (Cursor < End) {
    if (Cursor >= Own.Start && Cursor < Own.End) {
      Cursor = Own.End;
      continue;
    }
    UINT64 Stop = End;
    if (Own.Start > Cursor && Own.Start < Stop) {
      Stop = Own.Start;  // the free part before Own
    }
    if (!MemoryMapCovers(Map, Cursor, Stop - Cursor, EfiConventionalMemory)) {
      return FALSE;
    }
    Cursor = Stop;
  }
  return TRUE;
}

BOOLEAN FitsAt(const FirmwareMemoryMap &Map, UINT64 Base, const KernelLayout &Layout, const OwnPages &Own) {
  // The footprint's end, rounded up to its page, must not wrap: a header
  // may ask for nearly all of the address space.
  UINT64 Image = Base + Layout.TextOffset;
  if (Image < Base || Image > MAX_UINT64 - EFI_PAGE_MASK || Layout.ImageSize > MAX_UINT64 - EFI_PAGE_MASK - Image) {
    return FALSE;
  }
  UINT64 Start;
  UINT64 End;
  FootprintPages(Base, Layout, &Start, &End);
  return IsFree(Map, Start, End, Own);
}

enum SearchOrder { LowestFirst, HighestFirst };

// The best base for Layout: the lowest at or above Floor, or the highest
// whose footprint ends at or below Ceiling. The extreme fit lies next to an
// edge of free memory (or of Own), so only those edges are tried.
BOOLEAN FindBase(const FirmwareMemoryMap &Map, const KernelLayout &Layout, UINT64 Floor, UINT64 Ceiling,
                 SearchOrder Order, const OwnPages &Own, UINT64 *Found) {
  BOOLEAN Have = FALSE;
  UINT64 Best = 0;
  const UINT64 Span = Layout.TextOffset + Layout.ImageSize;
  auto Consider = [&](UINT64 Base) {
    if (Base < Floor || Base + Span > Ceiling || !FitsAt(Map, Base, Layout, Own)) {
      return;
    }
    if (!Have || (Order == LowestFirst ? Base < Best : Base > Best)) {
      Best = Base;
      Have = TRUE;
    }
  };
  auto FromEdges = [&](UINT64 Start, UINT64 End) {
    if (Order == LowestFirst) {
      // The first base whose image starts at or after Start.
      UINT64 Base = Start > Layout.TextOffset ? AlignUp(Start - Layout.TextOffset, kBlock) : 0;
      Consider(Base < Floor ? Floor : Base);
    } else {
      UINT64 Top = End < Ceiling ? End : Ceiling;
      if (Top >= Span) {
        Consider(AlignDown(Top - Span, kBlock));
      }
    }
  };
  for (UINTN Index = 0; Index < Map.Count(); Index++) {
    const EFI_MEMORY_DESCRIPTOR &D = Map.At(Index);
    if (D.Type == EfiConventionalMemory) {
      FromEdges(D.PhysicalStart, D.PhysicalStart + EFI_PAGES_TO_SIZE(D.NumberOfPages));
    }
  }
  if (Own.Start != Own.End) {
    FromEdges(Own.Start, Own.End);
  }
  *Found = Best;
  return Have;
}

// The base the placement rules give Layout (see PlaceKernel), counting
// Own as free. A kernel that may go anywhere keeps Preferred (where Own
// already holds it) when that base serves.
EFI_STATUS ChooseBase(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const KernelLayout &Layout, const OwnPages &Own,
                      const UINT64 *Preferred, UINT64 *Base) {
  FirmwareMemoryMap Map;
  EFI_STATUS Status = ReadMemoryMap(&Map, 1);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ScopeGuard FreeMap([&] { FreeMemoryMap(&Map); });
  const UINT64 Floor = LowestBase(SystemMemoryBase);
  if (!Layout.Anywhere) {
    return FindBase(Map, Layout, Floor, MAX_UINT64, LowestFirst, Own, Base) ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  if (Preferred != nullptr && *Preferred >= Floor && *Preferred % kBlock == 0 && FitsAt(Map, *Preferred, Layout, Own)) {
    *Base = *Preferred;
    return EFI_SUCCESS;
  }
  // Its first place, then below the ceiling, then anywhere at all.
  if (FitsAt(Map, Floor, Layout, Own)) {
    *Base = Floor;
    return EFI_SUCCESS;
  }
  UINT64 Ceiling = SystemMemoryBase + gTarnbootSettings.ImageCeilingOffset;
  if (FindBase(Map, Layout, Floor, Ceiling, HighestFirst, Own, Base) ||
      FindBase(Map, Layout, Floor, MAX_UINT64, HighestFirst, Own, Base)) {
    return EFI_SUCCESS;
  }
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS AllocateRange(UINT64 Start, UINT64 End) {
  if (Start >= End) {
    return EFI_SUCCESS;
  }
  EFI_PHYSICAL_ADDRESS Address = Start;
  return gBS->AllocatePages(AllocateAddress, EfiBootServicesCode, EFI_SIZE_TO_PAGES(End - Start), &Address);
}

VOID FreeRange(UINT64 Start, UINT64 End) {
  if (Start < End) {
    (void)gBS->FreePages(Start, EFI_SIZE_TO_PAGES(End - Start));
  }
}

// Allocates the footprint of Layout at Base, but for the pages Own holds
// already, and fills in *Kernel.
EFI_STATUS ClaimFootprint(UINT64 Base, const KernelLayout &Layout, const OwnPages &Own, PlacedKernel *Kernel) {
  UINT64 Start;
  UINT64 End;
  FootprintPages(Base, Layout, &Start, &End);
  UINT64 Below = Own.Start < End ? Own.Start : End;  // the part before Own
  UINT64 Above = Own.End > Start ? Own.End : Start;  // the part after it
  if (Own.Start == Own.End) {
    Below = End;
    Above = End;
  }
  EFI_STATUS Status = AllocateRange(Start, Below);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = AllocateRange(Above > Start ? Above : Start, End);
  if (EFI_ERROR(Status)) {
    FreeRange(Start, Below);
    return Status;
  }
  Kernel->Pages = Start;
  Kernel->PageCount = EFI_SIZE_TO_PAGES(End - Start);
  Kernel->Image = Base + Layout.TextOffset;
  Kernel->Footprint = Layout.ImageSize;
  Kernel->TextOffset = Layout.TextOffset;
  Kernel->Entry = Kernel->Image;
  return EFI_SUCCESS;
}

// Copies the file into its placed footprint. Both ends are page aligned
// for the usual text offsets: then it moves whole words, which matters
// for a file of tens of MiB.
VOID CopyImage(EFI_PHYSICAL_ADDRESS To, const VOID *From, UINT64 Size) {
  if ((To | (UINTN)From) % sizeof(UINT64) != 0) {
    CopyMem((VOID *)(UINTN)To, From, Size);
    return;
  }
  UINT64 *Destination = (UINT64 *)(UINTN)To;
  const UINT64 *Source = (const UINT64 *)From;
  UINT64 Words = Size / sizeof(UINT64);
  for (UINT64 Index = 0; Index < Words; Index++) {
    Destination[Index] = Source[Index];
  }
  CopyMem(Destination + Words, Source + Words, Size % sizeof(UINT64));
}

VOID ReportNoRoom(const KernelLayout &Layout) {
  AsciiPrint("ERROR: No room for the kernel: 0x%lX bytes (its image_size) at a 2 MiB boundary + 0x%lX "
             "(its text_offset) in free system memory.\n",
             Layout.ImageSize, Layout.TextOffset);
}

// A footprint for Layout by the placement rules, holding nothing yet.
EFI_STATUS AllocateFootprint(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const KernelLayout &Layout,
                             PlacedKernel *Kernel) {
  UINT64 Base = 0;
  EFI_STATUS Status = ChooseBase(SystemMemoryBase, Layout, OwnPages(), nullptr, &Base);
  return EFI_ERROR(Status) ? Status : ClaimFootprint(Base, Layout, OwnPages(), Kernel);
}

// AllocateFootprint, the message printed when there is no room.
EFI_STATUS ClaimPlace(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const KernelLayout &Layout, PlacedKernel *Kernel) {
  EFI_STATUS Status = AllocateFootprint(SystemMemoryBase, Layout, Kernel);
  if (EFI_ERROR(Status)) {
    ReportNoRoom(Layout);
  }
  return Status;
}

// The layout of the arm64 Image a legacy payload of Payload.Size bytes is,
// from the payload's first bytes (Available of them at Bytes).
EFI_STATUS LegacyImageLayout(const VOID *Bytes, UINTN Available, const LegacyPayload &Payload,
                             KernelLayout *Layout) {
  if (Payload.Size < sizeof(ARM64_IMAGE_HEADER) || Available < sizeof(ARM64_IMAGE_HEADER) ||
      !HasImageMagic(Bytes, sizeof(ARM64_IMAGE_HEADER))) {
    AsciiPrint("ERROR: The U-Boot legacy image's payload (%u bytes) is not an arm64 Image.\n", Payload.Size);
    return EFI_LOAD_ERROR;
  }
  ARM64_IMAGE_HEADER Header;
  CopyMem(&Header, Bytes, sizeof(Header));
  return CheckImageHeader(Header, Payload.Size, Layout);
}

// Settles the image at Image (FileSize bytes, in the pages Own the caller
// holds) where Layout belongs by the placement rules: it stays where that
// base serves, and otherwise moves, the new footprint taking what it can of
// Own. On success Own is used up (its pages are the footprint's or
// released); on failure it is the caller's still.
EFI_STATUS Settle(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const KernelLayout &Layout, EFI_PHYSICAL_ADDRESS Image,
                  UINT64 FileSize, const OwnPages &Own, PlacedKernel *Kernel) {
  UINT64 Current = Image >= Layout.TextOffset ? Image - Layout.TextOffset : 1;  // 1: no base
  UINT64 Base = 0;
  EFI_STATUS Status = ChooseBase(SystemMemoryBase, Layout, Own, &Current, &Base);
  if (!EFI_ERROR(Status)) {
    Status = ClaimFootprint(Base, Layout, Own, Kernel);
  }
  if (EFI_ERROR(Status)) {
    ReportNoRoom(Layout);
    return Status;
  }
  if (Kernel->Image != Image) {
    BOOLEAN Overlap = Kernel->Image < Image + FileSize && Image < Kernel->Image + FileSize;
    if (Overlap) {
      CopyMem((VOID *)(UINTN)Kernel->Image, (const VOID *)(UINTN)Image, FileSize);
    } else {
      CopyImage(Kernel->Image, (const VOID *)(UINTN)Image, FileSize);
    }
  }
  // The pages of Own the new footprint does not use go back.
  UINT64 End = Kernel->Pages + EFI_PAGES_TO_SIZE(Kernel->PageCount);
  FreeRange(Own.Start, Own.End < Kernel->Pages ? Own.End : Kernel->Pages);
  FreeRange(Own.Start > End ? Own.Start : End, Own.End);
  return EFI_SUCCESS;
}

// Inflates a compressed kernel into a footprint guessed from the size its
// trailer announces (as a kernel with text offset 0 that may go anywhere,
// the usual kind), then resettles it by its header.
EFI_STATUS PlaceCompressed(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const VOID *File, UINTN Size,
                           PlacedKernel *Kernel) {
  UINT64 Announced = GzipAnnouncedSize(File, Size);
  if (Announced < sizeof(ARM64_IMAGE_HEADER)) {
    AsciiPrint("ERROR: The compressed kernel announces %lu bytes, too few for an arm64 Image.\n", Announced);
    return EFI_LOAD_ERROR;
  }
  KernelLayout Guessed = {0, GuessedFootprint(Announced), TRUE};
  PlacedKernel Inflated;
  EFI_STATUS Status = AllocateFootprint(SystemMemoryBase, Guessed, &Inflated);
  if (EFI_ERROR(Status) && IsGzipStreamDamaged(File, Size, Announced)) {
    AsciiPrint("ERROR: The compressed kernel is damaged: its gzip stream is corrupt or truncated.\n");
    return EFI_LOAD_ERROR;
  }
  if (EFI_ERROR(Status)) {
    AsciiPrint("ERROR: No room to inflate the compressed kernel: its gzip trailer announces %lu bytes, and "
               "0x%lX are sought in free system memory for it.\n",
               Announced, Guessed.ImageSize);
    return Status;
  }
  OwnPages Own = {Inflated.Pages, Inflated.Pages + EFI_PAGES_TO_SIZE(Inflated.PageCount)};
  ScopeGuard ReleaseInflated([&] { FreeRange(Own.Start, Own.End); });

  UINTN Written = 0;
  Status = InflateGzip(File, Size, (VOID *)(UINTN)Inflated.Image, (UINTN)Announced, &Written);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    AsciiPrint("ERROR: The compressed kernel inflates to more than the %lu bytes its gzip trailer announces.\n",
               Announced);
    return Status;
  }
  if (Status == EFI_LOAD_ERROR) {
    AsciiPrint("ERROR: The compressed kernel is damaged: its gzip stream is corrupt or truncated.\n");
    return Status;
  }
  if (EFI_ERROR(Status)) {
    AsciiPrint("ERROR: The compressed kernel cannot be inflated (%r).\n", Status);
    return Status;
  }
  const VOID *Image = (const VOID *)(UINTN)Inflated.Image;
  if (!HasImageMagic(Image, Written)) {
    AsciiPrint("ERROR: The compressed kernel does not inflate to an arm64 Image.\n");
    return EFI_LOAD_ERROR;
  }
  ARM64_IMAGE_HEADER Header;
  CopyMem(&Header, Image, sizeof(Header));
  KernelLayout Layout;
  Status = CheckImageHeader(Header, Written, &Layout);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = Settle(SystemMemoryBase, Layout, Inflated.Image, Written, Own, Kernel);
  if (!EFI_ERROR(Status)) {
    ReleaseInflated.Dismiss();
  }
  return Status;
}

}  // namespace

EFI_STATUS IdentifyKernel(const VOID *File, UINTN Size, KERNEL_FORMAT *Format) {
  if (HasImageMagic(File, Size)) {
    *Format = KernelArm64Image;
  } else if (IsGzipStream(File, Size)) {
    *Format = KernelGzipImage;
  } else if (IsUbootLegacy(File, Size)) {
    // The kernel is entered past the header: without a payload that is
    // past the end of the file.
    if (Size == kUbootHeaderSize) {
      AsciiPrint("ERROR: The kernel file is a U-Boot legacy header with nothing after it.\n");
      return EFI_LOAD_ERROR;
    }
    *Format = KernelUbootLegacy;
  } else {
    AsciiPrint("ERROR: The kernel file (%lu bytes) is neither an arm64 Image, gzip-compressed or not, "
               "nor a U-Boot legacy image.\n",
               (UINT64)Size);
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckLegacyHeader(const UBOOT_LEGACY_HEADER &Header, UINT64 FileSize, LegacyPayload *Payload) {
  UBOOT_LEGACY_HEADER Zeroed = Header;
  Zeroed.HeaderCrc = 0;
  UINT32 Computed = Crc32(&Zeroed, sizeof(Zeroed));
  if (Computed != NTOHL(Header.HeaderCrc)) {
    AsciiPrint("ERROR: The kernel's U-Boot legacy header is damaged: its CRC-32 is 0x%08X, its bytes give "
               "0x%08X.\n",
               NTOHL(Header.HeaderCrc), Computed);
    return EFI_CRC_ERROR;
  }
  if (Header.Os != kUbootOsLinux || Header.Arch != kUbootArchArm64) {
    AsciiPrint("ERROR: The U-Boot legacy image is for operating system %u on architecture %u, not Linux (5) on "
               "arm64 (22).\n",
               (UINT32)Header.Os, (UINT32)Header.Arch);
    return EFI_LOAD_ERROR;
  }
  if (Header.Type != kUbootTypeKernel && Header.Type != kUbootTypeKernelNoLoad) {
    AsciiPrint("ERROR: The U-Boot legacy image is of type %u, not a kernel (2, or 14 for kernel_noload).\n",
               (UINT32)Header.Type);
    return EFI_LOAD_ERROR;
  }
  if (Header.Compression != kUbootCompressionNone && Header.Compression != kUbootCompressionGzip) {
    const CHAR8 *Name = CompressionName(Header.Compression);
    if (Name != nullptr) {
      AsciiPrint("ERROR: The U-Boot legacy image is compressed with %a; Tarnboot takes none and gzip only.\n", Name);
    } else {
      AsciiPrint("ERROR: The U-Boot legacy image names compression %u, which Tarnboot does not know.\n",
                 (UINT32)Header.Compression);
    }
    return EFI_UNSUPPORTED;
  }
  UINT32 Size = NTOHL(Header.Size);
  if (Size > FileSize - kUbootHeaderSize) {
    AsciiPrint("ERROR: The U-Boot legacy image announces %u bytes of payload, but the file holds %lu after its "
               "header: it is truncated.\n",
               Size, FileSize - kUbootHeaderSize);
    return EFI_LOAD_ERROR;
  }
  *Payload = {Size, NTOHL(Header.DataCrc), Header.Compression == kUbootCompressionGzip};
  return EFI_SUCCESS;
}

EFI_STATUS CheckLegacyPayload(const VOID *Bytes, const LegacyPayload &Payload) {
  UINT32 Computed = Crc32(Bytes, Payload.Size);
  if (Computed != Payload.DataCrc) {
    AsciiPrint("ERROR: The U-Boot legacy image's payload is damaged: its header gives CRC-32 0x%08X, its bytes "
               "0x%08X.\n",
               Payload.DataCrc, Computed);
    return EFI_CRC_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckImageHeader(const ARM64_IMAGE_HEADER &Header, UINT64 FileSize, KernelLayout *Layout) {
  if (Header.ImageSize == 0) {
    // Before image_size the header said nothing of flags either.
    *Layout = {kOldKernelTextOffset, FileSize, FALSE};
    return EFI_SUCCESS;
  }
  if ((Header.Flags & kImageFlagBigEndian) != 0) {
    AsciiPrint("ERROR: The kernel is big-endian (header flags 0x%lX); only little-endian kernels can be "
               "booted.\n",
               Header.Flags);
    return EFI_UNSUPPORTED;
  }
  const CHAR8 *PageSize = nullptr;
  if (!PageSizeSupported((Header.Flags >> kImagePageSizeShift) & kImagePageSizeMask, &PageSize)) {
    AsciiPrint("ERROR: The kernel uses %a pages (header flags 0x%lX), which this processor does not support.\n",
               PageSize, Header.Flags);
    return EFI_UNSUPPORTED;
  }
  if (FileSize > Header.ImageSize || Header.TextOffset + Header.ImageSize < Header.TextOffset) {
    AsciiPrint("ERROR: The kernel (%lu bytes) is larger than the image_size of its header (%lu bytes).\n",
               FileSize, Header.ImageSize);
    return EFI_BUFFER_TOO_SMALL;
  }
  *Layout = {Header.TextOffset, Header.ImageSize, (Header.Flags & kImageFlagAnywhere) != 0};
  return EFI_SUCCESS;
}

EFI_STATUS PlaceKernel(EFI_PHYSICAL_ADDRESS SystemMemoryBase, EFI_PHYSICAL_ADDRESS File, UINTN Size,
                       PlacedKernel *Kernel) {
  *Kernel = PlacedKernel();
  const UINT8 *Bytes = (const UINT8 *)(UINTN)File;
  OwnPages Own = {File, File + EFI_PAGES_TO_SIZE(EFI_SIZE_TO_PAGES(Size))};
  ScopeGuard ReleaseFile([&] { FreeRange(Own.Start, Own.End); });
  KERNEL_FORMAT Format;
  EFI_STATUS Status = IdentifyKernel(Bytes, Size, &Format);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Image, FileSize: the arm64 Image in the file, once it is known.
  EFI_PHYSICAL_ADDRESS Image = File;
  UINT64 FileSize = Size;
  KernelLayout Layout;
  switch (Format) {
    case KernelGzipImage:
      return PlaceCompressed(SystemMemoryBase, Bytes, Size, Kernel);
    case KernelUbootLegacy: {
      UBOOT_LEGACY_HEADER Header;
      CopyMem(&Header, Bytes, sizeof(Header));
      LegacyPayload Payload;
      Status = CheckLegacyHeader(Header, Size, &Payload);
      if (!EFI_ERROR(Status)) {
        Status = CheckLegacyPayload(Bytes + kUbootHeaderSize, Payload);
      }
      if (EFI_ERROR(Status)) {
        return Status;
      }
      if (Payload.Gzip) {
        if (!IsGzipStream(Bytes + kUbootHeaderSize, Payload.Size)) {
          AsciiPrint("ERROR: The U-Boot legacy image names gzip, but its payload (%u bytes) is no gzip stream.\n",
                     Payload.Size);
          return EFI_LOAD_ERROR;
        }
        return PlaceCompressed(SystemMemoryBase, Bytes + kUbootHeaderSize, Payload.Size, Kernel);
      }
      Status = LegacyImageLayout(Bytes + kUbootHeaderSize, Size - kUbootHeaderSize, Payload, &Layout);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      Image = File + kUbootHeaderSize;
      FileSize = Payload.Size;
      break;
    }
    case KernelArm64Image:
    default: {
      ARM64_IMAGE_HEADER Header;
      CopyMem(&Header, Bytes, sizeof(Header));
      Status = CheckImageHeader(Header, Size, &Layout);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      break;
    }
  }
  Status = Settle(SystemMemoryBase, Layout, Image, FileSize, Own, Kernel);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ReleaseFile.Dismiss();
  return EFI_SUCCESS;
}

EFI_STATUS ReadKernel(EFI_PHYSICAL_ADDRESS SystemMemoryBase, FileReader *Reader, PlacedKernel *Kernel) {
  *Kernel = PlacedKernel();
  // A legacy header and the arm64 Image header after it.
  UINT8 Head[kUbootHeaderSize + sizeof(ARM64_IMAGE_HEADER)];
  const UINTN HeadSize = Reader->Size < sizeof(Head) ? (UINTN)Reader->Size : sizeof(Head);
  EFI_STATUS Status = ReadFileAt(Reader, 0, Head, HeadSize);
  if (EFI_ERROR(Status)) {
    AsciiPrint("ERROR: Can not read the kernel file (%r).\n", Status);
    return Status;
  }
  KERNEL_FORMAT Format;
  Status = IdentifyKernel(Head, (UINTN)Reader->Size, &Format);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // What is read straight into place: the file from Offset, Length bytes.
  UINT64 Offset = 0;
  UINT64 Length = Reader->Size;
  KernelLayout Layout;
  LegacyPayload Payload = {};
  BOOLEAN Legacy = FALSE;
  if (Format == KernelArm64Image) {
    ARM64_IMAGE_HEADER Header;
    CopyMem(&Header, Head, sizeof(Header));
    Status = CheckImageHeader(Header, Reader->Size, &Layout);
  } else if (Format == KernelUbootLegacy) {
    UBOOT_LEGACY_HEADER Header;
    CopyMem(&Header, Head, sizeof(Header));
    Status = CheckLegacyHeader(Header, Reader->Size, &Payload);
    if (!EFI_ERROR(Status) && !Payload.Gzip) {
      Status = LegacyImageLayout(Head + kUbootHeaderSize, HeadSize - kUbootHeaderSize, Payload, &Layout);
      Offset = kUbootHeaderSize;
      Length = Payload.Size;
      Legacy = TRUE;
    }
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Format == KernelGzipImage || (Format == KernelUbootLegacy && Payload.Gzip)) {
    // Inflated into its place from pages of its own, which PlaceKernel takes.
    EFI_PHYSICAL_ADDRESS File = 0;
    Status = AllocateFilePages(AllocateAnyPages, (UINTN)Reader->Size, &File, FALSE);
    if (EFI_ERROR(Status)) {
      AsciiPrint("ERROR: No room for the compressed kernel file (%lu bytes) in free memory.\n", Reader->Size);
      return Status;
    }
    Status = ReadFileAt(Reader, 0, (VOID *)(UINTN)File, (UINTN)Reader->Size);
    if (EFI_ERROR(Status)) {
      FreeRange(File, File + EFI_PAGES_TO_SIZE(EFI_SIZE_TO_PAGES(Reader->Size)));
      AsciiPrint("ERROR: Can not read the kernel file (%r).\n", Status);
      return Status;
    }
    return PlaceKernel(SystemMemoryBase, File, (UINTN)Reader->Size, Kernel);
  }
  Status = ClaimPlace(SystemMemoryBase, Layout, Kernel);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = ReadFileAt(Reader, Offset, (VOID *)(UINTN)Kernel->Image, (UINTN)Length);
  if (EFI_ERROR(Status)) {
    AsciiPrint("ERROR: Can not read the kernel file (%r).\n", Status);
  } else if (Legacy) {
    Status = CheckLegacyPayload((const VOID *)(UINTN)Kernel->Image, Payload);
  }
  if (EFI_ERROR(Status)) {
    ReleaseKernel(Kernel);
  }
  return Status;
}

VOID ReleaseKernel(PlacedKernel *Kernel) {
  if (Kernel->PageCount != 0) {
    (void)gBS->FreePages(Kernel->Pages, Kernel->PageCount);
  }
  *Kernel = PlacedKernel();
}
