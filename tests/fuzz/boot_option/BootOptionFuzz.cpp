// Boot#### option bytes as Tarnboot reads them: each stored option read
// back with ReadBootOption, whose record must point only inside the
// variable's data, then the Android loader's search for the option that
// names its partition (LoadFileFromDevicePath on the partition's boot
// path), which reads the options from Boot0000 up to the first that cannot
// be read. A disk holds one Android boot partition (a small image); an
// option whose file path is exactly its boot path boots it.
//
// Input: up to four records, Boot0000 upwards, each
//   a flags byte (bit 0: the variable is not stored, which ends the
//   search), a little-endian 16-bit length, then that many bytes of the
//   option (fewer when the input ends).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostfw/storage/AndroidDisk.h"
#include "hostfw/storage/Disk.h"
#include "tarnboot/BdsFilePath.h"
#include "tarnboot/BdsLoadOption.h"
#include "tests/fuzz/tarnboot/TarnbootBoard.h"
#include "uefi/ConfigTables.h"
#include "uefi/LoadOption.h"

namespace {

constexpr const char *kTarget = "boot_option";
constexpr size_t kMaxOptions = 4;
constexpr EFI_GUID kPartGuid = {0x5A1C3F20, 0x7D41, 0x4E8B, {0x9C, 0x12, 0x33, 0x6A, 0x0B, 0x4D, 0x81, 0xF7}};
constexpr uint64_t kFirstLba = 64;
constexpr uint64_t kPartitionBlocks = 32;

// The record of option Number must describe its data and point nowhere else.
void CheckRecord(const BdsLoadOption &Option, UINT16 Number) {
  const uint8_t *Start = static_cast<const uint8_t *>(Option.LoadOption);
  const uint8_t *End = Start + Option.LoadOptionSize;
  const uint8_t *Description = reinterpret_cast<const uint8_t *>(Option.Description);
  const uint8_t *Paths = reinterpret_cast<const uint8_t *>(Option.FilePathList);
  const uint8_t *Optional = static_cast<const uint8_t *>(Option.OptionalData);
  EFI_LOAD_OPTION Fixed;
  std::memcpy(&Fixed, Start, sizeof(Fixed));
  bool Ok = Option.OptionIndex == Number && Option.LoadOptionSize >= BDS_LOAD_OPTION_MIN_SIZE &&
            Option.Attributes == Fixed.Attributes && Option.FilePathListLength == Fixed.FilePathListLength &&
            Description == Start + sizeof(EFI_LOAD_OPTION) && Paths >= Description + sizeof(CHAR16) &&
            Paths[-1] == 0 && Paths[-2] == 0 && Paths + Option.FilePathListLength <= End &&
            (Optional == nullptr ? Paths + Option.FilePathListLength == End
                                 : Optional == Paths + Option.FilePathListLength &&
                                       Optional + Option.OptionalDataSize == End && Option.OptionalDataSize != 0);
  // The description ends at its first NUL character, right before the paths.
  for (const uint8_t *C = Description; Ok && C + 2 < Paths; C += 2) {
    Ok = C[0] != 0 || C[1] != 0;
  }
  if (!Ok) {
    fuzz::Finding(kTarget, "a parsed option points outside its data or past its description");
  }
  fuzz::Touch(Start, Option.LoadOptionSize);
}

// The disk: partition 1 from block 64, kPartitionBlocks long, holding the
// image (the rest of the partition is zeros), so that its boot path is
// fixed: Acpi(PNP0A03,0)/Pci(0x3,0x0)/HD(1,GPT,<kPartGuid>,0x40,0x20)/
// Offset(0x0,0x3FFF).
std::vector<uint8_t> DiskImage() {
  std::vector<uint8_t> Tree = fuzz::BoardTree(0x40000000, 64u << 20);
  std::vector<uint8_t> Android = fuzz::AndroidImage(0x40000000 + 0x3000000, Tree, nullptr, "console=ttyAMA0");
  if (Android.size() > kPartitionBlocks * 512) {
    fuzz::Finding(kTarget, "the Android image outgrew its partition");
  }
  const uint64_t Blocks = kPartitionBlocks;
  hostfw::storage::GptPartition Part{kPartGuid, kPartGuid, kFirstLba, kFirstLba + Blocks - 1, Android};
  return hostfw::storage::BuildGptImage(kFirstLba + Blocks + 34, {Part});
}

void RunOne(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  fuzz::TarnbootBoard B(kTarget);
  static const std::vector<uint8_t> kDisk = DiskImage();
  auto Disk = hostfw::storage::Disk::Create(*B.Fw, kDisk);
  if (Disk == nullptr || Disk->PartitionCount() != 1) {
    fuzz::Finding(kTarget, "no Android partition");
  }
  B.OnEnd([&Disk] { Disk.reset(); });
  const std::vector<uint8_t> BootPath = hostfw::storage::AndroidBootPath(*B.Fw, *Disk, 0);

  size_t Count = 0;
  for (; Count < kMaxOptions && !In.Empty(); Count++) {
    const uint8_t Flags = In.Byte();
    const size_t Length = In.Word();
    std::vector<uint8_t> Option = In.Take(Length);
    if ((Flags & 0x01) != 0) {
      continue;
    }
    char16_t Name[] = u"Boot0000";
    Name[7] = static_cast<char16_t>(u'0' + Count);
    // A store that refuses the variable (too large, empty) leaves it unset.
    (void)B.Fw->RuntimeServices()->SetVariable(
        reinterpret_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid,
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, Option.size(),
        Option.data());
  }
  for (UINT16 Number = 0; Number <= Count; Number++) {
    BdsLoadOption *Option = nullptr;
    if (!EFI_ERROR(ReadBootOption(Number, &Option))) {
      CheckRecord(*Option, Number);
      FreeBdsLoadOption(Option);
    }
  }

  EFI_PHYSICAL_ADDRESS Kernel = 0;
  UINTN KernelSize = 0;
  if (!EFI_ERROR(LoadFileFromDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(BootPath.data()),
                                        AllocateAnyPages, &Kernel, &KernelSize))) {
    const void *Tree = B.Fw->ConfigurationTable(gEfiDtbTableGuid);
    if (Kernel != B.RamBase() + 0x3000000 || Tree == nullptr) {
      fuzz::Finding(kTarget, "the Android image was booted elsewhere than its header says");
    }
    (void)B.BS()->InstallConfigurationTable(&gEfiDtbTableGuid, nullptr);
    if (!fuzz::FreeAllocationAt(B, reinterpret_cast<UINT64>(Tree)) ||
        B.BS()->FreePages(Kernel, EFI_SIZE_TO_PAGES(KernelSize)) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "the unpacked pieces are not the pages they should be");
    }
  }
  B.End();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  RunOne(Data, Size);
  return 0;
}
