// Device-tree preparation with an arbitrary input tree, through the whole
// device-tree boot (BootWithDeviceTree) to the jump: the tree as a file
// (-d), as the firmware's configuration table, or inside an Android boot
// image whose unpacking publishes it; then the edits, the board's devices
// from the trees, the layout checks and the hand-over. A damaged tree must
// be refused wherever it comes from; whatever reaches the kernel must be
// whole (tests/fuzz/tarnboot/TarnbootBoard.h says what the jump must show).
//
// Input: a flags byte, then the tree.
//   bits 0-1: where the tree comes from: 0 a file named by the boot, 1 the
//         firmware's table (no file), 2 an Android boot image (its
//         unpacking publishes the tree as the table), 3 the firmware's
//         table while the boot names a good tree as a file
//   bit 2: a RAM disk (a file; in an Android image, the image's)
//   bit 3: a command line (in an Android image, the header's)
//   bit 4: a core table of four cores, secondary cores started through the
//          spin table
//   bit 5: the prepared tree aligned as delivered (2 MiB); clear: 4 KiB,
//          which spares the board most of the pages a boot touches
//   bit 6: no room for the edits beyond the tree, so that they run out
#include <cstring>
#include <vector>

#include "tarnboot/AArch64/DeviceTreeBoot.h"
#include "tarnboot/TarnbootSettings.h"
#include "tests/fuzz/tarnboot/TarnbootBoard.h"
#include "uefi/ConfigTables.h"

namespace {

constexpr const char *kTarget = "device_tree";
// Largest tree the firmware's table is given: a table is read for the
// size its header declares, so the board must hold that much.
constexpr size_t kTableTreeMax = 1u << 20;
constexpr const char *kCommandLine = "console=ttyAMA0 root=/dev/vda";
constexpr const char *kAndroidArgs = "console=ttyAMA0 androidboot.hardware=fuzz";

std::vector<uint8_t> InitrdBytes() {
  std::vector<uint8_t> Bytes(0x600);
  for (size_t Index = 0; Index < Bytes.size(); Index++) {
    Bytes[Index] = static_cast<uint8_t>(Index * 13 + 5);
  }
  return Bytes;
}


void RunOne(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  const uint8_t Flags = In.Byte();
  const unsigned Source = Flags & 3;
  const bool WithInitrd = (Flags & 0x04) != 0;
  const bool WithCommandLine = (Flags & 0x08) != 0;
  std::vector<uint8_t> Tree = In.Rest();

  fuzz::TarnbootBoard B(kTarget);
  B.Board->DevicesEverywhereElse = true;
  if ((Flags & 0x10) != 0) {
    gTarnbootSettings.SpinTableStart = TRUE;
    std::vector<CpuCoreRecord> Cores;
    for (UINT32 Core = 0; Core < 4; Core++) {
      Cores.push_back({0, Core, 0xE0000000 + 0x10 * Core, 0, 0, 0});
    }
    if (B.Board->PublishCoreTable(Cores) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "no core table");
    }
  }
  if ((Flags & 0x20) == 0) {
    gTarnbootSettings.FdtBufferAlignment = EFI_PAGE_SIZE;
  }
  if ((Flags & 0x40) != 0) {
    gTarnbootSettings.FdtExtraSpace = 0;
  }

  std::vector<uint8_t> Initrd = InitrdBytes();
  const EFI_DEVICE_PATH_PROTOCOL *KernelPath = B.MemoryFile(fuzz::SmallKernel());
  const EFI_DEVICE_PATH_PROTOCOL *InitrdPath = WithInitrd && Source != 2 ? B.MemoryFile(Initrd) : nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *FdtPath = nullptr;
  const CHAR8 *CommandLine = WithCommandLine && Source != 2 ? kCommandLine : nullptr;
  fuzz::KernelShape Shape{0, 0x10000};

  // The firmware's table is readable for a header and the size that
  // declares (the firmware's own promise; the boot can check nothing else).
  std::vector<uint8_t> TableTree;
  auto Publish = [&](std::vector<uint8_t> Bytes) {
    Bytes.resize(Bytes.size() > sizeof(fdt_header) ? Bytes.size() : sizeof(fdt_header), 0);
    size_t Declared = fdt_totalsize(Bytes.data());
    if (Declared > kTableTreeMax) {
      return false;
    }
    Bytes.resize(Declared > Bytes.size() ? Declared : Bytes.size(), 0);
    TableTree = std::move(Bytes);
    if (B.Board->PublishDeviceTree(TableTree.data()) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "the table cannot be published");
    }
    B.OnEnd([&B] {
      if (!B.HasJumped()) {
        (void)B.BS()->InstallConfigurationTable(&gEfiDtbTableGuid, nullptr);
      }
    });
    return true;
  };

  switch (Source) {
    case 0:
      FdtPath = B.MemoryFile(Tree);
      break;
    case 1:
      if (!Publish(Tree)) {
        return;
      }
      break;
    case 3:
      if (!Publish(Tree)) {
        return;
      }
      FdtPath = B.MemoryFile(fuzz::BoardTree(B.RamBase(), B.RamSize()));
      break;
    case 2: {
      const EFI_PHYSICAL_ADDRESS KernelAddress = B.RamBase() + 0x3000000;
      std::vector<uint8_t> Image = fuzz::AndroidImage(KernelAddress, Tree, WithInitrd ? &Initrd : nullptr,
                                                     WithCommandLine ? kAndroidArgs : nullptr);
      EFI_PHYSICAL_ADDRESS Kernel = 0;
      UINTN KernelSize = 0;
      EFI_STATUS Status = UnpackAndroidBootImage(Image.data(), Image.size(), &Kernel, &KernelSize);
      if (EFI_ERROR(Status)) {
        return;  // the leak check shows that a refusal gave everything back
      }
      const auto *Header = reinterpret_cast<const ANDROID_BOOTIMG_HEADER *>(Image.data());
      const UINT64 Ramdisk = Header->RamdiskSize != 0 ? Header->RamdiskAddress : 0;
      const UINT64 Published = reinterpret_cast<UINT64>(B.Fw->ConfigurationTable(gEfiDtbTableGuid));
      if (Kernel != KernelAddress || KernelSize != Header->KernelSize || Published == 0) {
        fuzz::Finding(kTarget, "the Android image was unpacked elsewhere than its header says");
      }
      B.OnEnd([&B, Kernel, Ramdisk, Published] {
        if (!B.HasJumped()) {
          (void)B.BS()->InstallConfigurationTable(&gEfiDtbTableGuid, nullptr);
          fuzz::FreeAllocationAt(B, Published);
          fuzz::FreeAllocationAt(B, Kernel);
          if (Ramdisk != 0) {
            fuzz::FreeAllocationAt(B, Ramdisk);
          }
        }
      });
      // The boot reads the kernel where the unpacking put it.
      KernelPath = B.MemoryFile(std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(Kernel),
                                                     reinterpret_cast<const uint8_t *>(Kernel) + KernelSize));
      Shape.Footprint = fuzz::AndroidFootprint(Tree.size());
      break;
    }
  }

  EFI_STATUS Status = EFI_SUCCESS;
  if (B.Run([&] { return BootWithDeviceTree(B.RamBase(), KernelPath, InitrdPath, FdtPath, CommandLine); },
            &Status)) {
    B.CheckHandOver(Shape, WithInitrd ? &Initrd : nullptr,
                    !WithCommandLine ? nullptr : Source == 2 ? kAndroidArgs : kCommandLine);
  } else if (!EFI_ERROR(Status)) {
    fuzz::Finding(kTarget, "the boot returned without an error");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  RunOne(Data, Size);
  return 0;
}
