// The kernel file through PlaceKernel, from the pages a loader read it
// into, or through ReadKernel, from a reader at any offset: the arm64
// Image header (text offset, image size, flags), the gzip path (trailer,
// inflation, the header inside) and U-Boot legacy images of either (their
// header's checks, the payload's CRC). A kernel placed must lie where its
// header allows (a 2 MiB boundary plus its text offset at or above the
// memory's base, in system memory, inside the pages it was given) and
// hold the file, a legacy image's payload, or what either inflates to; a
// refusal must give every page back, the file's included.
//
// Input: a flags byte, then the file.
//   bit 0: the target gzips the file first, so that the header behind the
//          compression is fuzzed too
//   bit 1: the first 2 MiB block of memory is taken, so that a kernel
//          that wants it must go elsewhere
//   bit 2: the file is read into the highest pages rather than the lowest
//   bits 3-4: the processor's page sizes: 0 4 and 64 KiB, 1 all three,
//          2 only 4 KiB, 3 only 16 KiB
//   bit 5: through a reader (ReadKernel) rather than from pages
#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/ByteOrder.h"
#include "tarnboot/KernelImage.h"
#include "tests/fuzz/tarnboot/TarnbootBoard.h"

namespace {

constexpr const char *kTarget = "kernel_image";
// Four 2 MiB blocks: room to move a kernel, and a footprint the header
// asks for is filled by the simulator in a time that keeps the runs fast.
constexpr UINT64 kMemorySize = 8u << 20;
// ID_AA64MMFR0_EL1 granule fields for the four processors of bits 3-4.
constexpr UINT64 kMmfr0[] = {0x00001124, 0x00101124, 0x0F001124, 0xFF101124};

// What a gzip file inflates to (a whole single member), or false.
bool Inflate(const std::vector<uint8_t> &File, std::vector<uint8_t> *Out) {
  if (File.size() < 18) {
    return false;
  }
  size_t Announced = File[File.size() - 4] | File[File.size() - 3] << 8 | File[File.size() - 2] << 16 |
                     static_cast<size_t>(File[File.size() - 1]) << 24;
  if (Announced > (64u << 20)) {
    return false;
  }
  Out->resize(Announced);
  libdeflate_decompressor *Decompressor = libdeflate_alloc_decompressor();
  size_t Consumed = 0;
  size_t Produced = 0;
  libdeflate_result Result = libdeflate_gzip_decompress_ex(Decompressor, File.data(), File.size(), Out->data(),
                                                          Out->size(), &Consumed, &Produced);
  libdeflate_free_decompressor(Decompressor);
  Out->resize(Produced);
  return Result == LIBDEFLATE_SUCCESS && Consumed == File.size();
}

void RunOne(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  const uint8_t Flags = In.Byte();
  std::vector<uint8_t> File = In.Rest();
  if ((Flags & 0x01) != 0) {
    File = fuzz::Gzip(File, 1);
  }
  if (File.empty()) {
    return;  // no loader gives an empty file
  }

  // One board for every input: each must give it back as it found it.
  static fuzz::TarnbootBoard B(kTarget, kMemorySize);
  struct Recycle {
    ~Recycle() { B.Recycle(); }
  } AtEnd;
  B.Board->Mmfr0 = kMmfr0[(Flags >> 3) & 3];
  if ((Flags & 0x02) != 0) {
    EFI_PHYSICAL_ADDRESS First = B.RamBase();
    if (B.BS()->AllocatePages(AllocateAddress, EfiBootServicesData, 0x200000 / EFI_PAGE_SIZE, &First) !=
        EFI_SUCCESS) {
      fuzz::Finding(kTarget, "the first block cannot be taken");
    }
    B.OnEnd([First] { (void)B.BS()->FreePages(First, 0x200000 / EFI_PAGE_SIZE); });
  }
  PlacedKernel Kernel;
  EFI_STATUS Status = EFI_SUCCESS;
  if ((Flags & 0x20) != 0) {
    FileReader Reader;
    Reader.Size = File.size();
    Reader.Memory = File.data();
    Status = ReadKernel(B.RamBase(), &Reader, &Kernel);
  } else {
    // As a loader reads it: boot-services code pages holding the file.
    EFI_PHYSICAL_ADDRESS Pages = B.RamBase() + B.RamSize() - 1;
    if (B.BS()->AllocatePages((Flags & 0x04) != 0 ? AllocateMaxAddress : AllocateAnyPages, EfiBootServicesCode,
                              EFI_SIZE_TO_PAGES(File.size()), &Pages) != EFI_SUCCESS) {
      return;  // a file larger than the board
    }
    std::memcpy(reinterpret_cast<void *>(Pages), File.data(), File.size());
    Status = PlaceKernel(B.RamBase(), Pages, File.size(), &Kernel);
  }
  if (EFI_ERROR(Status)) {
    return;  // the file's pages went with the refusal; the board's end checks it
  }
  // The arm64 magic is looked for first: a gzip stream or legacy header
  // that carries it at 0x38 is placed as it is. A legacy image is placed
  // by the Image of its payload, inflated or not.
  std::vector<uint8_t> Expected = File;
  const uint8_t Magic[] = {0x41, 0x52, 0x4D, 0x64};
  const uint8_t Legacy[] = {0x27, 0x05, 0x19, 0x56};
  bool Raw = File.size() >= 64 && std::memcmp(File.data() + 0x38, Magic, sizeof(Magic)) == 0;
  auto IsGzip = [](const std::vector<uint8_t> &Bytes) {
    return Bytes.size() >= 3 && Bytes[0] == 0x1F && Bytes[1] == 0x8B && Bytes[2] == 8;
  };
  bool Compressed = !Raw && IsGzip(File);
  if (!Raw && !Compressed && File.size() > 64 && std::memcmp(File.data(), Legacy, sizeof(Legacy)) == 0) {
    size_t Payload = LoadBe32(&File[12]);
    if (Payload > File.size() - 64) {
      fuzz::Finding(kTarget, "a legacy image was placed whose payload runs past the file");
    }
    Expected.assign(File.begin() + 64, File.begin() + 64 + std::min(Payload, File.size() - 64));
    Compressed = File[31] == 1;  // the header's compression: gzip
  }
  if (Compressed && !Inflate(std::vector<uint8_t>(Expected), &Expected)) {
    fuzz::Finding(kTarget, "a kernel was placed from a gzip stream that does not inflate whole");
  }
  const UINT64 PagesEnd = Kernel.Pages + EFI_PAGES_TO_SIZE(Kernel.PageCount);
  if (Kernel.PageCount == 0 || !B.InRam(Kernel.Pages, EFI_PAGES_TO_SIZE(Kernel.PageCount)) ||
      Kernel.Image < Kernel.Pages || Kernel.Footprint < Expected.size() || Kernel.Image + Kernel.Footprint > PagesEnd ||
      Kernel.Entry - Kernel.Image >= Kernel.Footprint) {
    fuzz::Finding(kTarget, "the footprint is not inside the kernel's pages, or the entry outside it");
  }
  if ((Kernel.Image - Kernel.TextOffset) % kKernelBlockSize != 0 || Kernel.Image - Kernel.TextOffset < B.RamBase()) {
    fuzz::Finding(kTarget, "the kernel is not at a 2 MiB boundary of system memory plus its text offset");
  }
  if (std::memcmp(reinterpret_cast<const void *>(Kernel.Image), Expected.data(), Expected.size()) != 0) {
    fuzz::Finding(kTarget, "the placed kernel does not hold the file");
  }
  ReleaseKernel(&Kernel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  RunOne(Data, Size);
  return 0;
}
