// U-Boot legacy images, the kernel or the RAM disk behind a 64-byte
// legacy header, through the whole device-tree boot to the jump (or its
// return). A legacy kernel is placed by the arm64 Image of its payload
// (inflated when gzip), once its header and payload pass their checks; a
// legacy RAM disk is announced to the kernel without its header. Whatever
// the file is, the jump must show a kernel entered inside its footprint
// and the RAM disk the tree announces holding the payload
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

#include "tarnboot/AArch64/DeviceTreeBoot.h"
#include "tarnboot/TarnbootSettings.h"
#include "tests/fuzz/tarnboot/TarnbootBoard.h"

namespace {

constexpr const char *kTarget = "uboot_legacy";
constexpr uint8_t kMagic[] = {0x27, 0x05, 0x19, 0x56};

// A RAM disk is taken as legacy whenever its magic is there.
bool IsLegacy(const std::vector<uint8_t> &File) {
  return File.size() >= kUbootHeaderSize && std::memcmp(File.data(), kMagic, sizeof(kMagic)) == 0;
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
  // The kernel, legacy or not, is an arm64 Image placed by its header: its
  // footprint is the pages around the entry.
  std::vector<uint8_t> Payload = File;
  if (AsInitrd && IsLegacy(File)) {
    Payload.erase(Payload.begin(), Payload.begin() + kUbootHeaderSize);
  }
  B.CheckHandOver(fuzz::KernelShape(), AsInitrd ? &Payload : nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  RunOne(Data, Size);
  return 0;
}
