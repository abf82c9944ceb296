// The application entry: the request from the shell or the boot manager,
// its paths checked and resolved, and the boot.
#include "runtime/DevicePathText.h"
#include "runtime/Globals.h"
#include "runtime/HiiLib.h"
#include "runtime/List.h"
#include "runtime/Pool.h"
#include "runtime/Print.h"
#include "runtime/String.h"
#include "tarnboot/AArch64/DeviceTreeBoot.h"
#include "tarnboot/BootPaths.h"
#include "tarnboot/LoadOptions.h"
#include "tarnboot/MemoryMap.h"
#include "tarnboot/Messages.h"
#include "tarnboot/ShellArguments.h"
#include "tarnboot/StandardMessages.h"
#include "tarnboot/SystemMemory.h"
#include "tarnboot/Tarnboot.h"
#include "uefi/DevicePathProtocols.h"
#include "uefi/Shell.h"

constinit EFI_HANDLE gTarnbootImageHandle = nullptr;
constinit DEVICE_TREE_BOOT gDeviceTreeBoot = BootWithDeviceTree;

namespace {

// One path of the request: text until it becomes a device path.
struct BootPath {
  CHAR16 *Text = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;

  bool Given() const { return Text != nullptr || DevicePath != nullptr; }
  void Release() {
    FreePool(Text);
    FreePool(DevicePath);
    Text = nullptr;
    DevicePath = nullptr;
  }
};

// What one run boots; everything in it belongs to LoaderEntry.
struct BootRequest {
  BootPath Kernel;
  BootPath Fdt;                        // -d
  BootPath Initrd;                     // -f
  CHAR16 *CommandLine = nullptr;       // -c, UCS-2 as given
  UINTN MachineType = kNoMachineType;  // -a

  struct PathList {
    BootPath *Items[3];
    BootPath *const *begin() const { return Items; }
    BootPath *const *end() const { return Items + 3; }
  };
  PathList Paths() { return {{&Kernel, &Initrd, &Fdt}}; }

  void Release() {
    Kernel.Release();
    Fdt.Release();
    Initrd.Release();
    FreePool(CommandLine);
    CommandLine = nullptr;
  }
};

// What a path of the request is, in messages.
const CHAR8 *PathName(const BootRequest &Request, const BootPath *Path) {
  return Path == &Request.Kernel ? "kernel" : Path == &Request.Initrd ? "RAM disk" : "device tree";
}

// A file larger than the largest free block of memory cannot be loaded:
// said before anything is read, for the files whose size a file system
// tells (others fail when they are loaded).
EFI_STATUS CheckFilesFit(const BootRequest &Request, UINT64 SystemMemorySize) {
  FirmwareMemoryMap Map;
  if (EFI_ERROR(ReadMemoryMap(&Map, 0))) {
    return EFI_SUCCESS;  // the loads will tell
  }
  UINT64 Largest = MemoryMapLargestFree(Map);
  FreeMemoryMap(&Map);
  for (const BootPath *Path : const_cast<BootRequest &>(Request).Paths()) {
    UINT64 Size = 0;
    if (Path->DevicePath == nullptr || EFI_ERROR(ProbeFileSize(Path->DevicePath, &Size)) || Size <= Largest) {
      continue;
    }
    CHAR16 *Text = DevicePathToText(Path->DevicePath, FALSE, FALSE);
    AsciiPrint("ERROR: The %a %s is %lu bytes (%lu MiB): it does not fit in memory, whose largest free block "
               "is %lu MiB of the board's %lu MiB.\n",
               PathName(Request, Path), Text != nullptr ? Text : u"(unprintable)", Size, Size >> 20, Largest >> 20,
               SystemMemorySize >> 20);
    FreePool(Text);
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

// The ATAG boot (-a) of 32-bit ARM kernels: refused, with what to do
// instead.
EFI_STATUS BootWithAtags(UINTN MachineType) {
  AsciiPrint("ERROR: -a %lu asks for an ATAG boot, which only 32-bit ARM kernels take: leave -a out; an "
             "AArch64 kernel gets a device tree (-d, or the firmware's).\n",
             (UINT64)MachineType);
  return EFI_UNSUPPORTED;
}

}  // namespace

EFI_STATUS EFIAPI LoaderEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RuntimeInitialize(SystemTable);
  gTarnbootImageHandle = ImageHandle;

  // Without an HII database the built-in texts are printed.
  EFI_HII_HANDLE Messages = HiiAddPackages(&gTarnbootPackageListGuid, ImageHandle, StandardMessages, nullptr);
  SetMessagePackage(Messages);
  EFI_STATUS Status = EFI_SUCCESS;

  // From here on every path ends at Done: release, report, unregister.
  BootRequest Request;
  CHAR8 *AsciiCommandLine = nullptr;
  LIST_ENTRY SystemMemory;
  EFI_PHYSICAL_ADDRESS SystemMemoryBase;
  UINT64 SystemMemorySize = 0;

  EFI_SHELL_PARAMETERS_PROTOCOL *ShellParameters;
  if (!EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, (VOID **)&ShellParameters))) {
    Status = ParseShellArguments(ImageHandle, &Request.Kernel.Text, &Request.Fdt.Text, &Request.Initrd.Text,
                                 &Request.CommandLine, &Request.MachineType);
    if (EFI_ERROR(Status)) {
      goto Done;
    }
    // Shell file paths first (mapping names such as fs2:, relative paths);
    // what the shell does not know stays text for the conversion below.
    EFI_SHELL_PROTOCOL *Shell;
    if (!EFI_ERROR(gBS->LocateProtocol(&gEfiShellProtocolGuid, nullptr, (VOID **)&Shell))) {
      BootPath *Paths[] = {&Request.Kernel, &Request.Fdt, &Request.Initrd};
      for (BootPath *Path : Paths) {
        if (Path->Text == nullptr) {
          continue;
        }
        EFI_DEVICE_PATH_PROTOCOL *DevicePath = Shell->GetDevicePathFromFilePath(Path->Text);
        if (DevicePath != nullptr) {
          FreePool(Path->Text);
          Path->Text = nullptr;
          Path->DevicePath = DevicePath;
        }
      }
    }
  } else {
    Status = ParseLoadOptions(ImageHandle, &Request.Kernel.Text, &Request.Fdt.Text, &Request.Initrd.Text,
                              &Request.CommandLine, &Request.MachineType);
    if (EFI_ERROR(Status)) {
      goto Done;
    }
  }

  if (!Request.Kernel.Given()) {
    goto Done;  // the usage was all that was asked for
  }
  for (BootPath *Path : Request.Paths()) {
    if (Path != nullptr && Path->Text != nullptr) {
      Status = BootPathFromText(ImageHandle, PathName(Request, Path), Path->Text, &Path->DevicePath);
      if (EFI_ERROR(Status)) {
        goto Done;
      }
    }
  }

  if (Request.CommandLine != nullptr) {
    UINTN Size = StrLen(Request.CommandLine) + 1;
    AsciiCommandLine = (CHAR8 *)AllocatePool(Size);
    if (AsciiCommandLine == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      goto Done;
    }
    // The kernel takes bytes: each character keeps its low 8 bits.
    for (UINTN I = 0; I < Size; I++) {
      AsciiCommandLine[I] = (CHAR8)(Request.CommandLine[I] & 0xFF);
    }
  }

  // Every placement of the boot is computed from the lowest system-memory
  // address; without one there is nowhere to put the kernel.
  (void)CollectSystemMemory(&SystemMemory);
  SystemMemoryBase = LowestSystemMemory(&SystemMemory);
  LIST_FOR_EACH(Entry, &SystemMemory) {
    SystemMemorySize += BASE_CR(Entry, SystemMemoryResource, Link)->ResourceLength;
  }
  FreeSystemMemory(&SystemMemory);
  if (SystemMemoryBase == MAX_UINT64) {
    PrintMessage(MessageNoSystemMemory);
    Status = EFI_NOT_FOUND;
    goto Done;
  }
  Status = CheckFilesFit(Request, SystemMemorySize);
  if (EFI_ERROR(Status)) {
    goto Done;
  }

  if (Request.MachineType == kNoMachineType) {
    Status = gDeviceTreeBoot(SystemMemoryBase, Request.Kernel.DevicePath, Request.Initrd.DevicePath,
                             Request.Fdt.DevicePath, AsciiCommandLine);
  } else {
    Status = BootWithAtags(Request.MachineType);
  }

Done:
  Request.Release();
  FreePool(AsciiCommandLine);
  if (EFI_ERROR(Status)) {
    PrintMessage(MessageLoaderError, Status);
  }
  SetMessagePackage(nullptr);
  if (Messages != nullptr) {
    HiiRemovePackages(Messages);
  }
  return Status;
}
