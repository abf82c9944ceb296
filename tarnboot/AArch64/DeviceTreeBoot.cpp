// The AArch64 device-tree boot: kernel, RAM disk and tree into memory,
// the tree edited, the other cores woken, the boot services left, caches
// and MMU off, and the jump.
#include "tarnboot/AArch64/DeviceTreeBoot.h"

#include "runtime/ByteOrder.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Print.h"
#include "runtime/ScopeGuard.h"
#include "runtime/String.h"
#include "tarnboot/AArch64/Hardware.h"
#include "tarnboot/BdsFilePath.h"
#include "tarnboot/BoardDevices.h"
#include "tarnboot/BootPaths.h"
#include "tarnboot/BootLayout.h"
#include "tarnboot/KernelImage.h"
#include "tarnboot/MemoryMap.h"
#include "tarnboot/SpinTable.h"
#include "tarnboot/Tarnboot.h"
#include "tarnboot/TarnbootFdt.h"
#include "tarnboot/TarnbootSettings.h"
#include "uefi/ConfigTables.h"

// Secondary cores park here until the kernel writes an entry address into
// their slot: x0-x3 = 0; slot = first slot + 8 * (Aff0 + stride * Aff1)
// (SpinTableSlot); wait (WFE) while the slot is 0; branch to it. The
// 64-bit words at kStubSlotsWordOffset and kStubStrideWordOffset hold the
// first slot's address and the stride.
constinit const UINT32 SecondaryCoreStub[kSecondaryCoreStubSize / sizeof(UINT32)] = {
    0xAA1F03E0,  // mov  x0, xzr
    0xAA1F03E1,  // mov  x1, xzr
    0xAA1F03E2,  // mov  x2, xzr
    0xAA1F03E3,  // mov  x3, xzr
    0xD53800A4,  // mrs  x4, mpidr_el1
    0x92401C85,  // and  x5, x4, #0xff
    0xD3483C86,  // ubfx x6, x4, #8, #8
    0x58000167,  // ldr  x7, <word at 72>
    0x9B0714C5,  // madd x5, x6, x7, x5
    0x580000E6,  // ldr  x6, <word at 64>
    0x8B050CC6,  // add  x6, x6, x5, lsl #3
    0xF94000C7,  // 1: ldr x7, [x6]
    0xB5000067,  // cbnz x7, 2f
    0xD503205F,  // wfe
    0x17FFFFFD,  // b    1b
    0xD61F00E0,  // 2: br x7
    0x00000000,  // first slot address, low half
    0x00000000,  // first slot address, high half
    0x00000000,  // stride, low half
    0x00000000,  // stride, high half
};

namespace {

// Pages this boot holds; Pages 0 means none.
struct BootPages {
  EFI_PHYSICAL_ADDRESS Base = 0;
  UINTN Pages = 0;
};

VOID Release(BootPages &Range) {
  if (Range.Pages != 0) {
    gBS->FreePages(Range.Base, Range.Pages);
    Range.Pages = 0;
  }
}

// The stub takes its mailbox value as a 32-bit register write.
constexpr EFI_PHYSICAL_ADDRESS kStubCeiling = 0xFFFFFFFF;

// Tries of ExitBootServices: the first and the retries after a stale map
// key (something allocated between reading the map and leaving).
constexpr UINTN kExitBootServicesTries = 4;

BOOLEAN HasUbootHeader(EFI_PHYSICAL_ADDRESS Image, UINTN Size) {
  if (Size < kUbootHeaderSize) {
    return FALSE;
  }
  UINT32 Magic;
  CopyMem(&Magic, (const VOID *)(UINTN)Image, sizeof(Magic));
  return Magic == kUbootMagicLe;
}

UINT64 TicksToMilliseconds(UINT64 Ticks, UINT64 Frequency) {
  if (Frequency == 0) {
    return 0;  // no counter frequency: nothing meaningful to show
  }
  return Ticks / Frequency * 1000 + Ticks % Frequency * 1000 / Frequency;
}

VOID SerialWrite(UINT64 Base, const CHAR8 *Text) {
  for (; *Text != '\0'; Text++) {
    while ((ArmMmioRead32(Base + kPl011FlagOffset) & kPl011FlagTxFull) != 0) {
    }
    ArmMmioWrite32(Base + kPl011DataOffset, (UINT8)*Text);
  }
}

// Where a boot whose ExitBootServices was refused ends. The firmware may
// have shut part of itself down on the first call, and only GetMemoryMap
// and ExitBootServices may follow it: no console, no page released, no
// return to a caller that would do both. Says so on the serial port when
// the board has one and resets the board through the runtime services,
// so that it comes back to its boot manager.
[[noreturn]] VOID ResetAfterFailedExit(EFI_STATUS Status, const BoardDevices &Devices) {
  if (Devices.HasSerial) {
    CHAR8 Line[kBootTimesLineSize];
    AsciiSPrint(Line, sizeof(Line), "ERROR: Can not leave the boot services (%r): resetting.\n", Status);
    SerialWrite(Devices.Serial, Line);
  }
  static constexpr CHAR16 kReason[] = u"Tarnboot could not leave the boot services";
  gRT->ResetSystem(EfiResetCold, Status, sizeof(kReason), (VOID *)kReason);
  ArmParkCore();  // a reset does not come back; should it, the core waits here
}

// The kernel: read straight into the place its header asks where the
// file can be read at any offset (a file system, a memory range); else
// loaded whole by its loader and then placed.
EFI_STATUS LoadKernel(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                      PlacedKernel *Kernel) {
  FileReader Reader;
  if (!EFI_ERROR(OpenFileReader(DevicePath, &Reader))) {
    EFI_STATUS Status = ReadKernel(SystemMemoryBase, &Reader, Kernel);
    CloseFileReader(&Reader);
    return Status;
  }
  // Any failure to open it is the loaders' to report.
  EFI_PHYSICAL_ADDRESS File = 0;
  UINTN Size = 0;
  EFI_STATUS Status = LoadFileFromDevicePath(DevicePath, AllocateAnyPages, &File, &Size);
  if (EFI_ERROR(Status)) {
    ReportLoadFailure("kernel", DevicePath, Status);
    return Status;
  }
  return PlaceKernel(SystemMemoryBase, File, Size, Kernel);
}

// The RAM disk below the ceiling, else anywhere. *Start and *Size are the
// payload the kernel is told of (after a legacy header), *Pages what was
// loaded.
EFI_STATUS LoadInitrd(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                      BootPages *Pages, EFI_PHYSICAL_ADDRESS *Start, UINTN *Size) {
  UINTN LoadedSize = 0;
  EFI_PHYSICAL_ADDRESS Ceiling = SystemMemoryBase + gTarnbootSettings.ImageCeilingOffset;
  EFI_PHYSICAL_ADDRESS Address = Ceiling;
  EFI_STATUS Status = LoadFileFromDevicePath(DevicePath, AllocateMaxAddress, &Address, &LoadedSize);
  if (Status == EFI_OUT_OF_RESOURCES) {
    Address = 0;
    Status = LoadFileFromDevicePath(DevicePath, AllocateAnyPages, &Address, &LoadedSize);
  }
  if (EFI_ERROR(Status)) {
    if (Status != EFI_OUT_OF_RESOURCES || LoadedSize == 0) {
      ReportLoadFailure("RAM disk", DevicePath, Status);
    } else {
      AsciiPrint("ERROR: The RAM disk is %lu bytes: it fits neither below 0x%lX (SystemMemoryBase + "
                 "ImageCeilingOffset 0x%lX) nor anywhere else in free memory.\n",
                 (UINT64)LoadedSize, Ceiling, gTarnbootSettings.ImageCeilingOffset);
    }
    return Status;
  }
  // A legacy header with nothing after it would leave the kernel told of
  // no RAM disk at all, though one was asked for.
  if (LoadedSize == kUbootHeaderSize && HasUbootHeader(Address, LoadedSize)) {
    AsciiPrint("ERROR: The initrd image is a U-Boot legacy header with nothing after it.\n");
    (void)gBS->FreePages(Address, EFI_SIZE_TO_PAGES(LoadedSize));
    return EFI_LOAD_ERROR;
  }
  Pages->Base = Address;
  Pages->Pages = EFI_SIZE_TO_PAGES(LoadedSize);
  // The kernel sees the payload; the pages released stay the loaded ones.
  *Start = Address;
  *Size = LoadedSize;
  if (HasUbootHeader(Address, LoadedSize)) {
    *Start += kUbootHeaderSize;
    *Size -= kUbootHeaderSize;
  }
  return EFI_SUCCESS;
}

// The tree from its path (below the ceiling) or the firmware's own, which
// is never released: *Pages stays empty for it.
EFI_STATUS LoadTree(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                    BootPages *Pages, EFI_PHYSICAL_ADDRESS *Address, UINTN *Size) {
  if (DevicePath == nullptr) {
    const VOID *Table = FindConfigurationTable(gEfiDtbTableGuid);
    if (Table == nullptr) {
      AsciiPrint("ERROR: Did not get the Device Tree blob (%r).\n", EFI_NOT_FOUND);
      return EFI_NOT_FOUND;
    }
    *Address = (EFI_PHYSICAL_ADDRESS)(UINTN)Table;
    *Size = LoadBe32((const UINT8 *)Table + 4);
    return EFI_SUCCESS;
  }
  *Address = SystemMemoryBase + gTarnbootSettings.ImageCeilingOffset;
  EFI_STATUS Status = LoadFileFromDevicePath(DevicePath, AllocateMaxAddress, Address, Size);
  if (EFI_ERROR(Status)) {
    ReportLoadFailure("device tree", DevicePath, Status);
    return Status;
  }
  Pages->Base = *Address;
  Pages->Pages = EFI_SIZE_TO_PAGES(*Size);
  return EFI_SUCCESS;
}

// The secondary cores' stub and their mailbox slots, in pages of this
// boot; nothing outside them is written until PublishSpinTable.
struct SpinTable {
  BootPages Stub;
  SpinTableSlots Slots;  // Slots.First 0: no stub (no page could be had)
  CpuCoreTable *CoreTable = nullptr;
};

// Reserves the stub's pages in the 512 KiB below the kernel, or when that
// is taken anywhere below 4 GiB, as runtime code (so that the tree marks
// them reserved), and fills them: the code, the first slot's address and
// the stride, every slot zeroed. Warns and leaves *Table without a stub
// when no page can be had.
VOID ReserveSpinTable(EFI_PHYSICAL_ADDRESS KernelImage, SpinTable *Table) {
  Table->CoreTable = (CpuCoreTable *)FindConfigurationTable(gPlatformCoreTableGuid);
  SpinTableSlots Slots;
  if (Table->CoreTable != nullptr) {
    Slots = SpinTableLayout(*Table->CoreTable);
  }
  // One page for the usual core counts; more when the slots need it.
  UINTN Pages = EFI_SIZE_TO_PAGES(kSecondaryCoreStubSize + sizeof(UINT64) * Slots.Count);
  EFI_PHYSICAL_ADDRESS Below = KernelImage - gTarnbootSettings.KernelLoadOffset;
  EFI_PHYSICAL_ADDRESS Address = Below;
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (Below < KernelImage && Below + EFI_PAGES_TO_SIZE(Pages) - 1 <= kStubCeiling) {
    Status = gBS->AllocatePages(AllocateAddress, EfiRuntimeServicesCode, Pages, &Address);
  }
  if (EFI_ERROR(Status)) {
    Address = kStubCeiling;
    EFI_STATUS Anywhere = gBS->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesCode, Pages, &Address);
    if (EFI_ERROR(Anywhere)) {
      AsciiPrint(
          "Warning: Failed to reserve the memory required for the secondary cores at 0x%lX, Status = %r\n",
          Below, Status);
      return;
    }
  }
  Table->Stub.Base = Address;
  Table->Stub.Pages = Pages;
  CopyMem((VOID *)(UINTN)Address, SecondaryCoreStub, kSecondaryCoreStubSize);
  // The slots follow the stub (8-byte aligned, as the stub's page is).
  Slots.First = Address + kSecondaryCoreStubSize;
  CopyMem((VOID *)(UINTN)(Address + kStubSlotsWordOffset), &Slots.First, sizeof(Slots.First));
  CopyMem((VOID *)(UINTN)(Address + kStubStrideWordOffset), &Slots.Stride, sizeof(Slots.Stride));
  ZeroMem((VOID *)(UINTN)Slots.First, sizeof(UINT64) * Slots.Count);
  Table->Slots = Slots;
}

// Points every core's mailbox register at the stub and each core record
// at its slot. Calls no boot service: after the boot services are left,
// when nothing can fail any more.
VOID PublishSpinTable(const SpinTable &Table) {
  if (Table.Slots.First == 0 || Table.CoreTable == nullptr) {
    return;
  }
  for (UINT64 Index = 0; Index < Table.CoreTable->NumberOfEntries; Index++) {
    CpuCoreRecord *Core = &Table.CoreTable->Cores[Index];
    ArmMmioWrite32(Core->MailboxSetAddress, (UINT32)Table.Stub.Base);
    Core->MailboxSetAddress = SpinTableSlot(Table.Slots, *Core);
  }
}

}  // namespace

EFI_STATUS LeaveBootServices(BOOLEAN *ExitCalled) {
  *ExitCalled = FALSE;
  // The map's buffer is the last allocation of the boot: after the first
  // ExitBootServices call only GetMemoryMap may be called again, so the
  // retries read into the same pages.
  FirmwareMemoryMap Map;
  EFI_STATUS Status = ReadMemoryMap(&Map, 1);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Try = 0; Try < kExitBootServicesTries; Try++) {
    if (Try != 0) {
      Status = RereadMemoryMap(&Map);
      if (EFI_ERROR(Status)) {
        break;
      }
    }
    // No allocation and no print between reading the map and leaving.
    Status = gBS->ExitBootServices(gTarnbootImageHandle, Map.Key);
    *ExitCalled = TRUE;
    if (!EFI_ERROR(Status) || Status != EFI_INVALID_PARAMETER) {
      break;  // left, or refused for more than a stale map key
    }
  }
  // Once called, FreePages is no longer ours to call: the pages stay.
  return Status;
}

VOID FormatBootTimes(PLATFORM_PERFORMANCE_PROTOCOL *Performance, CHAR8 *Text, UINTN Size) {
  UINT64 Frequency = ArmCounterFrequency();
  UINT64 Total = 0;
  UINTN Used = 0;
  CHAR8 Line[kBootTimesLineSize];
  Text[0] = '\0';
  for (UINTN Index = 0; Performance != nullptr; Index++) {
    PLATFORM_PERFORMANCE_MEASUREMENT Measurement;
    if (EFI_ERROR(Performance->GetMeasurement(Performance, Index, &Measurement))) {
      break;
    }
    const CHAR8 *Token = Measurement.Token;
    if (Token == nullptr || (AsciiStrCmp(Token, "PEI") != 0 && AsciiStrCmp(Token, "DXE") != 0 &&
                             AsciiStrCmp(Token, "BDS") != 0)) {
      continue;
    }
    // A counter that counts down starts above where it ends.
    UINT64 Duration = Measurement.StartTimeStamp < Measurement.EndTimeStamp
                          ? Measurement.EndTimeStamp - Measurement.StartTimeStamp
                          : Measurement.StartTimeStamp - Measurement.EndTimeStamp;
    AsciiSPrint(Line, sizeof(Line), "%6a %6ld ms\n", Token, TicksToMilliseconds(Duration, Frequency));
    Total += Duration;
    // A phase line that leaves no room for the total is left out.
    UINTN Length = AsciiStrLen(Line);
    if (Used + Length + kBootTimesLineSize <= Size) {
      CopyMem(Text + Used, Line, Length + 1);
      Used += Length;
    }
  }
  // Without a measurement (a firmware without the facility, such as
  // U-Boot), with a counter that never moved or without its frequency,
  // every figure would be a made-up 0 ms: nothing is written.
  if (Total == 0 || Frequency == 0) {
    Text[0] = '\0';
    return;
  }
  AsciiSPrint(Text + Used, Size - Used, "Total Time = %ld ms\n\n", TicksToMilliseconds(Total, Frequency));
}

EFI_STATUS BootWithDeviceTree(EFI_PHYSICAL_ADDRESS SystemMemoryBase,
                              const EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                              const EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath,
                              const EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath, const CHAR8 *CommandLine) {
  const TarnbootSettings &Settings = gTarnbootSettings;
  PLATFORM_PERFORMANCE_PROTOCOL *Performance = nullptr;
  if (Settings.PerformanceReport) {
    if (!EFI_ERROR(gBS->LocateProtocol(&gPlatformPerformanceProtocolGuid, nullptr, (VOID **)&Performance))) {
      (void)Performance->StartMeasurement(Performance, "BDS", ArmReadCounter());
    } else {
      Performance = nullptr;
    }
  }

  // Every step that can fail comes before the point of no return; each
  // guard gives back what its step took unless the boot gets that far.
  PlacedKernel Kernel;
  EFI_STATUS Status = LoadKernel(SystemMemoryBase, KernelDevicePath, &Kernel);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ScopeGuard ReleaseKernelPages([&] { ReleaseKernel(&Kernel); });

  BootPages Initrd;
  EFI_PHYSICAL_ADDRESS InitrdStart = 0;
  UINTN InitrdSize = 0;
  if (InitrdDevicePath != nullptr) {
    Status = LoadInitrd(SystemMemoryBase, InitrdDevicePath, &Initrd, &InitrdStart, &InitrdSize);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  ScopeGuard ReleaseInitrd([&] { Release(Initrd); });

  BootPages LoadedFdt;
  EFI_PHYSICAL_ADDRESS FdtAddress = 0;
  UINTN FdtSize = 0;
  Status = LoadTree(SystemMemoryBase, FdtDevicePath, &LoadedFdt, &FdtAddress, &FdtSize);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  SpinTable Spin;
  if (Settings.SpinTableStart) {
    ReserveSpinTable(Kernel.Image, &Spin);
  }
  ScopeGuard ReleaseStub([&] { Release(Spin.Stub); });

  PreparedTree Tree;
  Status = PrepareKernelTree(SystemMemoryBase, CommandLine, InitrdStart, InitrdSize, FdtAddress, FdtSize,
                             LoadedFdt.Pages != 0, Spin.Slots, &Tree);
  if (EFI_ERROR(Status)) {
    AsciiPrint("ERROR: Can not load Linux kernel with Device Tree. Status=0x%X\n", (UINT32)Status);
    Release(LoadedFdt);
    return Status;
  }
  BootPages TreePages = {Tree.Pages, Tree.PageCount};
  ScopeGuard ReleaseTree([&] { Release(TreePages); });

  BoardDevices Devices;
  FindBoardDevices((const VOID *)(UINTN)Tree.Address, &Devices);

  BootLayout Layout = {Kernel.Image, Kernel.Footprint, Kernel.TextOffset, InitrdStart,
                       InitrdSize,   Tree.Address,     Tree.Size};
  Status = CheckBootLayout(Layout);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // The summary is read from the performance facility while it may still
  // be called; after the exit only the serial port is written.
  CHAR8 Summary[kBootTimesTextSize];
  BOOLEAN WriteSummary = Settings.PerformanceReport && Devices.HasSerial;
  if (Performance != nullptr) {
    (void)Performance->EndMeasurement(Performance, "BDS", ArmReadCounter());
  }
  if (WriteSummary) {
    FormatBootTimes(Performance, Summary, sizeof(Summary));
  }

  BOOLEAN ExitCalled = FALSE;
  Status = LeaveBootServices(&ExitCalled);
  if (EFI_ERROR(Status) && !ExitCalled) {
    AsciiPrint("ERROR: Can not leave the boot services (%r).\n", Status);
    return Status;
  }
  // Point of no return: from here on everything belongs to the kernel, or,
  // when the exit was refused, to a firmware that may be half shut down.
  ReleaseKernelPages.Dismiss();
  ReleaseInitrd.Dismiss();
  ReleaseStub.Dismiss();
  ReleaseTree.Dismiss();
  if (EFI_ERROR(Status)) {
    ResetAfterFailedExit(Status, Devices);
  }
  PublishSpinTable(Spin);
  // Every other core, whether or not it will start from the spin table.
  if (Devices.HasGicDistributor) {
    ArmMmioWrite32(Devices.GicDistributor + kGicdSgirOffset, (1u << 24) | (0x0Eu << 16) | Settings.WakeupSgiNumber);
  }
  ArmDisableCachesAndMmu();
  if (WriteSummary) {
    SerialWrite(Devices.Serial, Summary);
  }
  ArmJumpToKernel(Tree.Address, 0, 0, 0, Kernel.Entry);
}
