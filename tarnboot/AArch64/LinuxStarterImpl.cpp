// The AArch64 device-tree boot: kernel, RAM disk and tree into memory,
// the tree edited, the other cores woken, the boot services left, caches
// and MMU off, and the jump.
#include "tarnboot/AArch64/LinuxStarterImpl.h"

#include "runtime/Debug.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Print.h"
#include "runtime/String.h"
#include "tarnboot/AArch64/Hardware.h"
#include "tarnboot/BdsFilePath.h"
#include "tarnboot/LinuxStarter.h"
#include "tarnboot/Tarnboot.h"
#include "tarnboot/TarnbootFdt.h"
#include "tarnboot/TarnbootSettings.h"
#include "uefi/ConfigTables.h"

// Secondary cores park here until the kernel writes an entry address into
// their slot: x0-x3 = 0; index = Aff0 + 4 * Aff1; slot = first slot +
// 8 * index; wait (WFE) while the slot is 0; branch to it. The 64-bit word
// at kStubSlotsWordOffset holds the first slot's address.
constinit const UINT32 SecondaryCoreStub[kSecondaryCoreStubSize / sizeof(UINT32)] = {
    0xAA1F03E0,  // mov  x0, xzr
    0xAA1F03E1,  // mov  x1, xzr
    0xAA1F03E2,  // mov  x2, xzr
    0xAA1F03E3,  // mov  x3, xzr
    0xD53800A4,  // mrs  x4, mpidr_el1
    0x92401C85,  // and  x5, x4, #0xff
    0xD3483C86,  // ubfx x6, x4, #8, #8
    0x8B0608A5,  // add  x5, x5, x6, lsl #2
    0x58000146,  // ldr  x6, <word at 72>
    0x8B050CC6,  // add  x6, x6, x5, lsl #3
    0xF94000C7,  // 1: ldr x7, [x6]
    0xB5000067,  // cbnz x7, 2f
    0xD503205F,  // wfe
    0x17FFFFFD,  // b    1b
    0xD61F00E0,  // 2: br x7
    0xD503201F,  // nop
    0xD503201F,  // nop
    0xD503201F,  // nop
    0x00000000,  // first slot address, low half
    0x00000000,  // first slot address, high half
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

BOOLEAN HasUbootHeader(EFI_PHYSICAL_ADDRESS Image, UINTN Size) {
  if (Size < kUbootHeaderSize) {
    return FALSE;
  }
  UINT32 Magic;
  CopyMem(&Magic, (const VOID *)(UINTN)Image, sizeof(Magic));
  return Magic == kUbootMagicLe;
}

UINT32 ReadBigEndian32(const VOID *Address) {
  const UINT8 *Bytes = (const UINT8 *)Address;
  return ((UINT32)Bytes[0] << 24) | ((UINT32)Bytes[1] << 16) | ((UINT32)Bytes[2] << 8) | Bytes[3];
}

UINT64 TicksToMilliseconds(UINT64 Ticks, UINT64 Frequency) {
  if (Frequency == 0) {
    return 0;  // no counter frequency: nothing meaningful to show
  }
  return Ticks / Frequency * 1000 + Ticks % Frequency * 1000 / Frequency;
}

VOID SerialWrite(const CHAR8 *Text) {
  UINT64 Base = gTarnbootSettings.DebugSerialBase;
  for (; *Text != '\0'; Text++) {
    while ((ArmMmioRead32(Base + kPl011FlagOffset) & kPl011FlagTxFull) != 0) {
    }
    ArmMmioWrite32(Base + kPl011DataOffset, (UINT8)*Text);
  }
}

// Copies the loaded kernel to Target, above it. Only the part of the
// destination the kernel does not already cover is allocated, and only the
// part of the old range the kernel no longer covers is given back.
EFI_STATUS MoveKernel(BootPages &Kernel, UINTN KernelSize, EFI_PHYSICAL_ADDRESS Target) {
  EFI_PHYSICAL_ADDRESS OldEnd = Kernel.Base + EFI_PAGES_TO_SIZE(Kernel.Pages);
  EFI_PHYSICAL_ADDRESS NewEnd = Target + EFI_PAGES_TO_SIZE(Kernel.Pages);
  EFI_PHYSICAL_ADDRESS Extra = Target > OldEnd ? Target : OldEnd;
  if (Extra < NewEnd) {
    EFI_STATUS Status =
        gBS->AllocatePages(AllocateAddress, EfiBootServicesCode, EFI_SIZE_TO_PAGES(NewEnd - Extra), &Extra);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  CopyMem((VOID *)(UINTN)Target, (const VOID *)(UINTN)Kernel.Base, KernelSize);
  EFI_PHYSICAL_ADDRESS FreeEnd = Target < OldEnd ? Target : OldEnd;
  gBS->FreePages(Kernel.Base, EFI_SIZE_TO_PAGES(FreeEnd - Kernel.Base));
  Kernel.Base = Target;
  return EFI_SUCCESS;
}

// Copies the secondary-core stub below the kernel and points every core's
// mailbox at it, each core record then naming its own slot. Writes
// nothing when the stub's pages cannot be had.
VOID PrepareSpinTable(EFI_PHYSICAL_ADDRESS KernelBase, BootPages &Stub) {
  CpuCoreTable *CoreTable = (CpuCoreTable *)FindConfigurationTable(gPlatformCoreTableGuid);
  UINT64 Cores = CoreTable != nullptr ? CoreTable->NumberOfEntries : 0;
  EFI_PHYSICAL_ADDRESS Address = KernelBase - gTarnbootSettings.KernelLoadOffset;
  // One page for the usual core counts; more when the slots need it.
  UINTN Pages = EFI_SIZE_TO_PAGES(kSecondaryCoreStubSize + 8 * Cores + 8);
  EFI_STATUS Status = gBS->AllocatePages(AllocateAddress, EfiRuntimeServicesCode, Pages, &Address);
  if (EFI_ERROR(Status)) {
    AsciiPrint(
        "Warning: Failed to reserve the memory required for the secondary cores at 0x%lX, Status = %r\n",
        KernelBase - gTarnbootSettings.KernelLoadOffset, Status);
    return;
  }
  Stub.Base = Address;
  Stub.Pages = Pages;

  CopyMem((VOID *)(UINTN)Address, SecondaryCoreStub, kSecondaryCoreStubSize);
  // The MailboxSlots, one 64-bit word per core record, follow the stub.
  UINT64 MailboxSlot = (Address + kSecondaryCoreStubSize + 7) & ~(UINT64)7;
  CopyMem((VOID *)(UINTN)(Address + kStubSlotsWordOffset), &MailboxSlot, sizeof(MailboxSlot));

  for (UINT64 Index = 0; Index < Cores; Index++) {
    CpuCoreRecord *Core = &CoreTable->Cores[Index];
    ArmMmioWrite32(Core->MailboxSetAddress, (UINT32)Address);
    Core->MailboxSetAddress = MailboxSlot;
    *(volatile UINT64 *)(UINTN)MailboxSlot = 0;
    MailboxSlot += sizeof(UINT64);
  }
}

}  // namespace

VOID LeaveBootServices() {
  EFI_MEMORY_DESCRIPTOR *Map = nullptr;
  UINTN MapPages = 0;
  // No bound: ExitBootServices fails only while the map key is stale.
  for (;;) {
    UINTN MapSize = EFI_PAGES_TO_SIZE(MapPages);
    UINTN MapKey = 0;
    UINTN DescriptorSize = 0;
    UINT32 DescriptorVersion = 0;
    EFI_STATUS Status = gBS->GetMemoryMap(&MapSize, Map, &MapKey, &DescriptorSize, &DescriptorVersion);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      FreePages(Map, MapPages);
      // One page more: the buffer itself may add a descriptor.
      MapPages = EFI_SIZE_TO_PAGES(MapSize) + 1;
      Map = (EFI_MEMORY_DESCRIPTOR *)AllocatePages(MapPages);
      if (Map == nullptr) {
        MapPages = 0;
        continue;
      }
      MapSize = EFI_PAGES_TO_SIZE(MapPages);
      Status = gBS->GetMemoryMap(&MapSize, Map, &MapKey, &DescriptorSize, &DescriptorVersion);
    }
    if (EFI_ERROR(Status)) {
      continue;
    }
    // No allocation and no print between reading the map and leaving.
    Status = gBS->ExitBootServices(gTarnbootImageHandle, MapKey);
    if (!EFI_ERROR(Status)) {
      return;
    }
    FreePages(Map, MapPages);
    Map = nullptr;
    MapPages = 0;
  }
}

VOID ReportBootTimes(PLATFORM_PERFORMANCE_PROTOCOL *Performance) {
  UINT64 Frequency = ArmCounterFrequency();
  UINT64 Total = 0;
  CHAR8 Line[100];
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
    SerialWrite(Line);
    Total += Duration;
  }
  AsciiSPrint(Line, sizeof(Line), "Total Time = %ld ms\n\n", TicksToMilliseconds(Total, Frequency));
  SerialWrite(Line);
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

  // Kernel: at its preferred place, else anywhere below the ceiling.
  BootPages Kernel;
  UINTN KernelSize = 0;
  Kernel.Base = SystemMemoryBase + Settings.KernelLoadOffset;
  EFI_STATUS Status = LoadFileFromDevicePath(KernelDevicePath, AllocateAddress, &Kernel.Base, &KernelSize);
  if (EFI_ERROR(Status)) {
    Kernel.Base = SystemMemoryBase + Settings.ImageCeilingOffset;
    Status = LoadFileFromDevicePath(KernelDevicePath, AllocateMaxAddress, &Kernel.Base, &KernelSize);
    if (EFI_ERROR(Status)) {
      AsciiPrint("ERROR: Did not find Linux kernel (%r).\n", Status);
      return Status;
    }
  }
  Kernel.Pages = EFI_SIZE_TO_PAGES(KernelSize);

  if (Kernel.Base % kKernelBlockSize != Settings.KernelLoadOffset) {
    EFI_PHYSICAL_ADDRESS Target =
        ((Kernel.Base + kKernelBlockSize - 1) & ~(kKernelBlockSize - 1)) + Settings.KernelLoadOffset;
    Status = MoveKernel(Kernel, KernelSize, Target);
    if (EFI_ERROR(Status)) {
      AsciiPrint("ERROR: Can not move the Linux kernel to 0x%lX (%r).\n", Target, Status);
      Release(Kernel);
      return Status;
    }
  }

  // RAM disk: below the ceiling, else anywhere.
  BootPages Initrd;
  EFI_PHYSICAL_ADDRESS InitrdStart = 0;
  UINTN InitrdSize = 0;
  if (InitrdDevicePath != nullptr) {
    UINTN LoadedSize = 0;
    Initrd.Base = SystemMemoryBase + Settings.ImageCeilingOffset;
    Status = LoadFileFromDevicePath(InitrdDevicePath, AllocateMaxAddress, &Initrd.Base, &LoadedSize);
    if (Status == EFI_OUT_OF_RESOURCES) {
      Initrd.Base = 0;
      Status = LoadFileFromDevicePath(InitrdDevicePath, AllocateAnyPages, &Initrd.Base, &LoadedSize);
    }
    if (EFI_ERROR(Status)) {
      AsciiPrint("ERROR: Did not find initrd image (%r).\n", Status);
      Release(Kernel);
      return Status;
    }
    Initrd.Pages = EFI_SIZE_TO_PAGES(LoadedSize);
    // The kernel sees the payload; the pages released stay the loaded ones.
    InitrdStart = Initrd.Base;
    InitrdSize = LoadedSize;
    if (HasUbootHeader(Initrd.Base, LoadedSize)) {
      InitrdStart += kUbootHeaderSize;
      InitrdSize -= kUbootHeaderSize;
    }
  }

  // Device tree: loaded below the ceiling, or the firmware's own.
  BootPages LoadedFdt;
  EFI_PHYSICAL_ADDRESS FdtAddress = 0;
  UINTN FdtSize = 0;
  if (FdtDevicePath != nullptr) {
    FdtAddress = SystemMemoryBase + Settings.ImageCeilingOffset;
    Status = LoadFileFromDevicePath(FdtDevicePath, AllocateMaxAddress, &FdtAddress, &FdtSize);
    if (EFI_ERROR(Status)) {
      AsciiPrint("ERROR: Did not find Device Tree blob (%r).\n", Status);
      Release(Initrd);
      Release(Kernel);
      return Status;
    }
    LoadedFdt.Base = FdtAddress;
    LoadedFdt.Pages = EFI_SIZE_TO_PAGES(FdtSize);
  } else {
    const VOID *Table = FindConfigurationTable(gEfiDtbTableGuid);
    if (Table == nullptr) {
      Status = EFI_NOT_FOUND;
      AsciiPrint("ERROR: Did not get the Device Tree blob (%r).\n", Status);
      Release(Initrd);
      Release(Kernel);
      return Status;
    }
    // The firmware's tree: never released by this boot.
    FdtAddress = (EFI_PHYSICAL_ADDRESS)(UINTN)Table;
    FdtSize = ReadBigEndian32((const UINT8 *)Table + 4);
  }

  BootPages Stub;
  if (Settings.SpinTableStart) {
    PrepareSpinTable(Kernel.Base, Stub);
  }

  Status = PrepareDeviceTree(SystemMemoryBase, CommandLine, InitrdStart, InitrdSize, &FdtAddress, &FdtSize,
                             FdtDevicePath != nullptr);
  if (EFI_ERROR(Status)) {
    AsciiPrint("ERROR: Can not load Linux kernel with Device Tree. Status=0x%X\n", (UINT32)Status);
    Release(Stub);
    Release(LoadedFdt);
    Release(Initrd);
    Release(Kernel);
    return Status;
  }

  // Every other core, whether or not it will start from the spin table.
  ArmMmioWrite32(Settings.InterruptDistributorBase + kGicdSgirOffset,
                 (1u << 24) | (0x0Eu << 16) | Settings.WakeupSgiNumber);

  UINT64 Entry = Kernel.Base + (HasUbootHeader(Kernel.Base, KernelSize) ? kUbootHeaderSize : 0);

  // Point of no return: from here on everything belongs to the kernel.
  LeaveBootServices();
  ArmDisableCachesAndMmu();
  if (Performance != nullptr) {
    (void)Performance->EndMeasurement(Performance, "BDS", ArmReadCounter());
  }
  if (Settings.PerformanceReport) {
    ReportBootTimes(Performance);
  }
  ArmJumpToKernel(FdtAddress, 0, 0, 0, Entry);
}
