// The one place that calls the decompression library (libdeflate: the
// distribution's arm64 archive in the images, the host's in the tests).
// It inflated Debian's kernel faster than zlib under the emulated board
// (bench/README.md), and whole-buffer inflation is all a boot needs.
#include "tarnboot/GzipInflate.h"

#include <libdeflate.h>

#include "runtime/Globals.h"
#include "runtime/Memory.h"

BOOLEAN IsGzipStream(const VOID *Buffer, UINTN Size) {
  const UINT8 *Bytes = (const UINT8 *)Buffer;
  return Size >= kGzipMinimumSize && Bytes[0] == 0x1F && Bytes[1] == 0x8B && Bytes[2] == 8;
}

UINT32 GzipAnnouncedSize(const VOID *Buffer, UINTN Size) {
  const UINT8 *Trailer = (const UINT8 *)Buffer + Size - 4;
  return (UINT32)Trailer[0] | (UINT32)Trailer[1] << 8 | (UINT32)Trailer[2] << 16 | (UINT32)Trailer[3] << 24;
}

EFI_STATUS InflateGzip(const VOID *In, UINTN InSize, VOID *Out, UINTN OutSize, UINTN *Written) {
  libdeflate_decompressor *Decompressor = libdeflate_alloc_decompressor();
  if (Decompressor == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  size_t Consumed = 0;
  size_t Produced = 0;
  libdeflate_result Result =
      libdeflate_gzip_decompress_ex(Decompressor, In, InSize, Out, OutSize, &Consumed, &Produced);
  libdeflate_free_decompressor(Decompressor);
  switch (Result) {
    case LIBDEFLATE_SUCCESS:
      // Bytes after the member would be a second stream nobody asked for:
      // a kernel is one member, so they mean a damaged file.
      if (Consumed != InSize) {
        return EFI_LOAD_ERROR;
      }
      *Written = Produced;
      return EFI_SUCCESS;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return EFI_BUFFER_TOO_SMALL;
    default:  // bad data, or a stream that ends early
      return EFI_LOAD_ERROR;
  }
}

UINT32 Crc32(const VOID *Buffer, UINTN Size) { return libdeflate_crc32(0, Buffer, Size); }

BOOLEAN IsGzipStreamDamaged(const VOID *In, UINTN InSize, UINT64 Announced) {
  // Halving from the announced size; below the stream's own size a
  // kernel's stream cannot tell anything.
  for (UINT64 Size = Announced; Size >= InSize && Size != 0; Size /= 2) {
    if (Size > MAX_UINTN) {
      continue;
    }
    EFI_PHYSICAL_ADDRESS Scratch = 0;
    UINTN Pages = EFI_SIZE_TO_PAGES((UINTN)Size);
    if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Scratch))) {
      continue;
    }
    UINTN Written = 0;
    EFI_STATUS Status = InflateGzip(In, InSize, (VOID *)(UINTN)Scratch, (UINTN)Size, &Written);
    (void)gBS->FreePages(Scratch, Pages);
    return Status == EFI_LOAD_ERROR;
  }
  return FALSE;
}
