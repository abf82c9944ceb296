// U-Boot legacy images, the kernel or the RAM disk behind a 64-byte
// legacy header, through the whole device-tree boot to the jump (or its
// return). A legacy kernel is entered just past its header; a legacy RAM
// disk is announced to the kernel without it. Whatever the file is, the
// jump must show a kernel entered inside what was loaded and the RAM disk
// the tree announces holding the payload
// (tests/fuzz/tarnboot/TarnbootBoard.h says what else it must show).
//
// Input: a flags byte, then the file.
//   bit 0: the file is the RAM disk (the kernel a small arm64 Image);
//          clear: the file is the kernel
//   bit 1: the file gets a legacy header's magic in front, so that the
//          fuzzer need not find it
//   bit 2: the prepared tree aligned as delivered (2 MiB); clear: 4 KiB,
//          which spares the board most of the pages a boot touches
#include <cstring>
#include <vector>

#include "tarnboot/LinuxStarter.h"
#include "tarnboot/TarnbootSettings.h"
#include "tests/fuzz/tarnboot/TarnbootBoard.h"

namespace {

constexpr const char *kTarget = "uboot_legacy";
constexpr uint8_t kMagic[] = {0x27, 0x05, 0x19, 0x56};

// A kernel file is taken as legacy only when it is not an arm64 Image
// (magic at 0x38) or a gzip stream first; a RAM disk whenever its magic is there.
bool IsLegacy(const std::vector<uint8_t> &File, bool AsKernel) {
  const uint8_t Arm64[] = {0x41, 0x52, 0x4D, 0x64};
  bool Image = File.size() >= 64 && std::memcmp(File.data() + 0x38, Arm64, sizeof(Arm64)) == 0;
  bool Gzip = File.size() >= 20 && File[0] == 0x1F && File[1] == 0x8B && File[2] == 8;
  return File.size() >= kUbootHeaderSize && std::memcmp(File.data(), kMagic, sizeof(kMagic)) == 0 &&
         !(AsKernel && (Image || Gzip));
}

void RunOne(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  const uint8_t Flags = In.Byte();
  const bool AsInitrd = (Flags & 0x01) != 0;
  std::vector<uint8_t> File = In.Rest();
  if ((Flags & 0x02) != 0) {
    File.insert(File.begin(), kMagic, kMagic + sizeof(kMagic));
  }

  fuzz::TarnbootBoard B(kTarget);
  B.Board->DevicesEverywhereElse = true;
  if ((Flags & 0x04) == 0) {
    gTarnbootSettings.FdtBufferAlignment = EFI_PAGE_SIZE;
  }
  const std::vector<uint8_t> Kernel = AsInitrd ? fuzz::SmallKernel() : File;
  if (File.empty()) {
    return;  // no loader gives an empty file
  }
  const EFI_DEVICE_PATH_PROTOCOL *KernelPath = B.MemoryFile(Kernel);
  const EFI_DEVICE_PATH_PROTOCOL *InitrdPath = AsInitrd ? B.MemoryFile(File) : nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *FdtPath = B.MemoryFile(fuzz::BoardTree(B.RamBase(), B.RamSize()));

  EFI_STATUS Status = EFI_SUCCESS;
  if (!B.Run([&] { return BootWithDeviceTree(B.RamBase(), KernelPath, InitrdPath, FdtPath, nullptr); }, &Status)) {
    if (!EFI_ERROR(Status)) {
      fuzz::Finding(kTarget, "the boot returned without an error");
    }
    return;
  }
  // The kernel the file is: a legacy one is entered past its header and
  // uses the file; any other is taken as the pages around the entry.
  fuzz::KernelShape Shape;
  if (!AsInitrd && IsLegacy(File, true)) {
    Shape = {kUbootHeaderSize, File.size()};
  }
  std::vector<uint8_t> Payload = File;
  if (AsInitrd && IsLegacy(File, false)) {
    Payload.erase(Payload.begin(), Payload.begin() + kUbootHeaderSize);
  }
  B.CheckHandOver(Shape, AsInitrd ? &Payload : nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  RunOne(Data, Size);
  return 0;
}
