// Boot-manager load options and shell-mode arguments through Tarnboot's
// entry (LoaderEntry, started as an image), to the simulator's jump or to
// its return. The board has what a boot needs: the HII and device-path
// text services, a file system fs0: on VenHw(5461726E-6673-4830-9A11-
// 73696D667330) holding kernels, RAM disks and a tree, and, in shell mode,
// the shell with fs0: mapped. A boot that returns must leave nothing
// behind (its messages unregistered, every file closed, no pool, no page);
// one that jumps is checked as tests/fuzz/tarnboot/TarnbootBoard.h says,
// but for the pool: the entry's own request stays allocated at a jump.
//
// Input: a flags byte, then the text.
//   bit 0: shell mode: the text is the command line after "Tarnboot "
//   bit 1: boot-manager mode: the text is the load options' bytes as they
//          stand (any size, any alignment of the characters, no NUL
//          needed); clear: each byte is one character, NUL added
//   bit 2: the firmware publishes the board's tree (for boots without -d)
//   bit 3: shell mode: fs0: is the current directory (relative paths)
//   bit 4: the prepared tree aligned as delivered (2 MiB); clear: 4 KiB,
//          which spares the board most of the pages a boot touches (the
//          tree's preparation is device_tree's to fuzz)
// Files on fs0: Image (arm64), Image.gz, uImage (U-Boot legacy), initrd,
// initrd.uimg (legacy header) and board.dtb.
#include <libdeflate.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostfw/hii/HiiDatabase.h"
#include "hostfw/shell/DevicePathTextProtocols.h"
#include "hostfw/shell/Shell.h"
#include "hostfw/storage/FileSystem.h"
#include "runtime/DevicePathLib.h"
#include "tarnboot/AArch64/DeviceTreeBoot.h"
#include "tests/fuzz/tarnboot/TarnbootBoard.h"
#include "uefi/ConfigTables.h"
#include "uefi/DevicePath.h"

namespace {

constexpr const char *kTarget = "tarnboot_entry";
// Room for the boots of the volume's files; a memory-mapped path may name
// any of it, and each byte it names is copied.
constexpr UINT64 kMemorySize = 16u << 20;
constexpr EFI_GUID kVolumeGuid = {0x5461726E, 0x6673, 0x4830, {0x9A, 0x11, 0x73, 0x69, 0x6D, 0x66, 0x73, 0x30}};

// A 64-byte U-Boot legacy header (of a RAM disk only its magic is read)
// before Payload; for a kernel, with the fields and CRCs mkimage writes.
std::vector<uint8_t> Legacy(const std::vector<uint8_t> &Payload, bool Kernel = false) {
  std::vector<uint8_t> Out(kUbootHeaderSize, 0);
  auto Put32 = [&](size_t At, uint32_t Value) {
    for (int Byte = 0; Byte < 4; Byte++) {
      Out[At + Byte] = static_cast<uint8_t>(Value >> (24 - 8 * Byte));
    }
  };
  Put32(0, 0x27051956);
  if (Kernel) {
    Put32(12, static_cast<uint32_t>(Payload.size()));
    Put32(24, libdeflate_crc32(0, Payload.data(), Payload.size()));
    Out[28] = 5;   // Linux
    Out[29] = 22;  // arm64
    Out[30] = 2;   // a kernel, not compressed
    Put32(4, libdeflate_crc32(0, Out.data(), Out.size()));
  }
  Out.insert(Out.end(), Payload.begin(), Payload.end());
  return Out;
}

std::vector<uint8_t> Initrd() {
  std::vector<uint8_t> Bytes(0x600);
  for (size_t Index = 0; Index < Bytes.size(); Index++) {
    Bytes[Index] = static_cast<uint8_t>(Index * 31 + 3);
  }
  return Bytes;
}

// The simulator cannot give memory it does not have: a memory-mapped node
// outside the board's memory is refused here, before the product reads
// it (on a board it would read whatever is there, or take an abort).
fuzz::TarnbootBoard *gBoard;
bool InsideBoardMemory(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) {
    return true;
  }
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    if (DevicePathType(Node) == HARDWARE_DEVICE_PATH && DevicePathSubType(Node) == HW_MEMMAP_DP &&
        DevicePathNodeLength(Node) >= sizeof(MEMMAP_DEVICE_PATH)) {
      MEMMAP_DEVICE_PATH MemoryMapped;
      std::memcpy(&MemoryMapped, Node, sizeof(MemoryMapped));
      UINT64 Start = MemoryMapped.StartingAddress;
      UINT64 End = MemoryMapped.EndingAddress;
      if (End > Start && !gBoard->InRam(Start, End - Start)) {
        return false;
      }
    }
  }
  return true;
}

EFI_STATUS GuardedBoot(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const EFI_DEVICE_PATH_PROTOCOL *Kernel,
                       const EFI_DEVICE_PATH_PROTOCOL *InitrdPath, const EFI_DEVICE_PATH_PROTOCOL *Fdt,
                       const CHAR8 *CommandLine) {
  if (!InsideBoardMemory(Kernel) || !InsideBoardMemory(InitrdPath) || !InsideBoardMemory(Fdt)) {
    return EFI_INVALID_PARAMETER;
  }
  return BootWithDeviceTree(SystemMemoryBase, Kernel, InitrdPath, Fdt, CommandLine);
}

void RunOne(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  const uint8_t Flags = In.Byte();
  const bool ShellMode = (Flags & 0x01) != 0;
  std::vector<uint8_t> Text = In.Rest();

  fuzz::TarnbootBoard B(kTarget, kMemorySize);
  gBoard = &B;
  B.Board->DevicesEverywhereElse = true;
  if ((Flags & 0x10) == 0) {
    gTarnbootSettings.FdtBufferAlignment = EFI_PAGE_SIZE;
  }
  auto Hii = std::make_unique<hostfw::HiiDatabase>(*B.Fw);
  auto TextProtocols = std::make_unique<hostfw::DevicePathTextProtocols>(*B.Fw);
  hostfw::DevicePathBuilder VolumePath;
  VolumePath.Vendor(kVolumeGuid);
  auto Volume = hostfw::storage::HostFileSystem::InstallInMemory(*B.Fw, B.Fw->AddController(VolumePath));
  static const std::vector<uint8_t> kKernel = fuzz::SmallKernel();
  static const std::vector<uint8_t> kKernelGz = fuzz::Gzip(kKernel, 6);
  static const std::vector<uint8_t> kInitrd = Initrd();
  const std::vector<uint8_t> Tree = fuzz::BoardTree(B.RamBase(), B.RamSize());
  Volume->AddFile("Image", kKernel);
  Volume->AddFile("Image.gz", kKernelGz);
  Volume->AddFile("uImage", Legacy(kKernel, true));
  Volume->AddFile("initrd", kInitrd);
  Volume->AddFile("initrd.uimg", Legacy(kInitrd));
  Volume->AddFile("board.dtb", Tree);
  if ((Flags & 0x04) != 0 && B.Board->PublishDeviceTree(Tree.data()) != EFI_SUCCESS) {
    fuzz::Finding(kTarget, "the table cannot be published");
  }

  hostfw::ImageDesc Desc;
  Desc.Name = "Tarnboot.efi";
  Desc.Entry = LoaderEntry;
  B.Fw->RegisterImage(Desc);
  EFI_HANDLE Image = nullptr;
  if (B.Fw->LoadImageByName("Tarnboot.efi", &Image) != EFI_SUCCESS) {
    fuzz::Finding(kTarget, "Tarnboot.efi does not load");
  }
  std::unique_ptr<hostfw::Shell> Shell;
  if (ShellMode) {
    Shell = std::make_unique<hostfw::Shell>(*B.Fw);
    Shell->AddMapping(u"fs0", VolumePath.Bytes());
    if ((Flags & 0x08) != 0) {
      Shell->SetCurrent(u"fs0");
    }
    // The shell hands over what it makes of the line, whatever that is.
    (void)Shell->SetCommandLine(Image, u"Tarnboot " + std::u16string(Text.begin(), Text.end()));
  } else if ((Flags & 0x02) != 0) {
    (void)B.Fw->SetLoadOptions(Image, Text);
  } else {
    (void)B.Fw->SetLoadOptions(Image, std::u16string(Text.begin(), Text.end()));
  }

  // Last added, first gone: the shell, the volume (every file closed),
  // the text services, the messages (all unregistered).
  B.OnEnd([&] {
    if (!B.HasJumped() && Hii->PackageListCount() != 0) {
      fuzz::Finding(kTarget, "the messages stayed registered");
    }
    TextProtocols.reset();
    Hii.reset();
  });
  B.OnEnd([&] {
    if (!B.HasJumped() && Volume->OpenFiles() != 0) {
      fuzz::Finding(kTarget, "a file stayed open");
    }
    Volume.reset();
  });
  B.OnEnd([&] {
    if (Shell != nullptr && !B.HasJumped()) {
      Shell->RemoveArguments(Image);
    }
    Shell.reset();
  });

  gDeviceTreeBoot = GuardedBoot;
  EFI_STATUS Status = EFI_SUCCESS;
  bool Jumped = B.Run([&] { return B.BS()->StartImage(Image, nullptr, nullptr); }, &Status, true);
  gDeviceTreeBoot = BootWithDeviceTree;
  if (Jumped) {
    B.CheckHandOver(fuzz::KernelShape{}, nullptr);
  }
  B.End();
  gBoard = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  RunOne(Data, Size);
  return 0;
}
