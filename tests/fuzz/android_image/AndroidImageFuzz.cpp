// Android boot images through UnpackAndroidBootImage, with the buffer's
// size: the partition as read is a buffer of exactly the input's size. An
// image it takes must be unpacked as its header says (kernel at the
// header's address, RAM disk below 4 GiB with the header's field naming
// it, the tree published with the RAM disk and command line in /chosen,
// and whole); one it refuses must leave the buffer, the published tables
// and the memory as they were.
//
// Input: a flags byte, then the buffer.
//   bit 0: the firmware has published a tree before (the image's replaces
//          it)
#include <cstring>
#include <vector>

#include "tarnboot/AndroidBootImg.h"
#include "tests/fuzz/tarnboot/TarnbootBoard.h"
#include "uefi/ConfigTables.h"

namespace {

constexpr const char *kTarget = "android_image";


bool SameBytes(UINT64 Address, const uint8_t *Bytes, size_t Size) {
  return std::memcmp(reinterpret_cast<const void *>(Address), Bytes, Size) == 0;
}

// /chosen's Name as a string, or "" when absent.
std::string ChosenString(const void *Tree, const char *Name) {
  int Chosen = fdt_path_offset(Tree, "/chosen");
  int Length = 0;
  const char *Value = Chosen < 0 ? nullptr : static_cast<const char *>(fdt_getprop(Tree, Chosen, Name, &Length));
  return Value == nullptr || Length <= 0 ? "" : std::string(Value, strnlen(Value, Length));
}

UINT64 ChosenU64(const void *Tree, const char *Name) {
  int Chosen = fdt_path_offset(Tree, "/chosen");
  int Length = 0;
  const void *Value = Chosen < 0 ? nullptr : fdt_getprop(Tree, Chosen, Name, &Length);
  if (Value == nullptr || Length != 8) {
    return ~0ull;
  }
  fdt64_t Cell;
  std::memcpy(&Cell, Value, sizeof(Cell));
  return fdt64_to_cpu(Cell);
}

void RunOne(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  const uint8_t Flags = In.Byte();
  std::vector<uint8_t> Buffer = In.Rest();
  const std::vector<uint8_t> Original = Buffer;

  // One board for every input: each must give it back as it found it.
  static fuzz::TarnbootBoard B(kTarget);
  struct Recycle {
    ~Recycle() { B.Recycle(); }
  } AtEnd;
  const std::vector<uint8_t> FirmwareTree = fuzz::BoardTree(B.RamBase(), B.RamSize());
  if ((Flags & 0x01) != 0 && B.Board->PublishDeviceTree(FirmwareTree.data()) != EFI_SUCCESS) {
    fuzz::Finding(kTarget, "the firmware's tree cannot be published");
  }
  const void *TableBefore = B.Fw->ConfigurationTable(gEfiDtbTableGuid);

  EFI_PHYSICAL_ADDRESS Kernel = 0;
  UINTN KernelSize = 0;
  // An empty buffer is passed as a real pointer, as a partition read gives.
  uint8_t Empty = 0;
  EFI_STATUS Status =
      UnpackAndroidBootImage(Buffer.empty() ? &Empty : Buffer.data(), Buffer.size(), &Kernel, &KernelSize);
  if (EFI_ERROR(Status)) {
    if (Buffer != Original || B.Fw->ConfigurationTable(gEfiDtbTableGuid) != TableBefore) {
      fuzz::Finding(kTarget, "a refused image changed the buffer or the published tree");
    }
    if (TableBefore != nullptr) {
      (void)B.BS()->InstallConfigurationTable(&gEfiDtbTableGuid, nullptr);
    }
    return;  // the board's end checks that nothing stayed allocated
  }

  ANDROID_BOOTIMG_HEADER Header;
  std::memcpy(&Header, Original.data(), sizeof(Header));
  const UINT64 PageSize = Header.PageSize;
  if (Kernel != Header.KernelAddress || KernelSize != Header.KernelSize ||
      !SameBytes(Kernel, Original.data() + PageSize, KernelSize)) {
    fuzz::Finding(kTarget, "the kernel is not where and what the header says");
  }
  UINT64 Ramdisk = 0;
  if (Header.RamdiskSize != 0) {
    UINT32 Field;
    std::memcpy(&Field, Buffer.data() + offsetof(ANDROID_BOOTIMG_HEADER, RamdiskAddress), sizeof(Field));
    Ramdisk = Field;
    UINT64 Offset = PageSize + (Header.KernelSize + PageSize - 1) / PageSize * PageSize;
    if (!B.InRam(Ramdisk, Header.RamdiskSize) || !SameBytes(Ramdisk, Original.data() + Offset, Header.RamdiskSize)) {
      fuzz::Finding(kTarget, "the RAM disk is not where the header's field now says");
    }
  }
  const void *Tree = B.Fw->ConfigurationTable(gEfiDtbTableGuid);
  if (Tree == nullptr || Tree == TableBefore || fdt_check_header(Tree) != 0 ||
      fdt_check_full(Tree, fdt_totalsize(Tree)) != 0) {
    fuzz::Finding(kTarget, "the published tree is not whole");
  }
  std::string Args(Header.KernelArgs, strnlen(Header.KernelArgs, ANDROID_BOOT_ARGS_SIZE));
  if ((!Args.empty() && ChosenString(Tree, "bootargs") != Args) ||
      (Header.RamdiskSize != 0 && (ChosenU64(Tree, "linux,initrd-start") != Ramdisk ||
                                   ChosenU64(Tree, "linux,initrd-end") != Ramdisk + Header.RamdiskSize))) {
    fuzz::Finding(kTarget, "the published tree's /chosen does not match the image");
  }

  (void)B.BS()->InstallConfigurationTable(&gEfiDtbTableGuid, nullptr);
  if (!fuzz::FreeAllocationAt(B, reinterpret_cast<UINT64>(Tree)) ||
      B.BS()->FreePages(Kernel, EFI_SIZE_TO_PAGES(KernelSize)) != EFI_SUCCESS ||
      (Ramdisk != 0 && B.BS()->FreePages(Ramdisk, EFI_SIZE_TO_PAGES(Header.RamdiskSize)) != EFI_SUCCESS)) {
    fuzz::Finding(kTarget, "the unpacked pieces are not the pages they should be");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  RunOne(Data, Size);
  return 0;
}
