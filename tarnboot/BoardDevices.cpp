#include "tarnboot/BoardDevices.h"

#include <libfdt.h>

#include "runtime/FdtAddress.h"
#include "runtime/Print.h"
#include "tarnboot/MemoryMap.h"
#include "tarnboot/TarnbootFdt.h"
#include "tarnboot/TarnbootSettings.h"
#include "uefi/ConfigTables.h"

namespace {

// Distributors with the memory-mapped SGI register at 0xF00 (GIC v1 and
// v2 and their vendor twins). A GICv3 sends SGIs through a system register
// instead: its distributor is known but not written.
constexpr const CHAR8 *kGicV2Compatibles[] = {
    "arm,gic-400",  "arm,cortex-a15-gic", "arm,cortex-a9-gic", "arm,cortex-a7-gic",
    "arm,pl390",    "arm,arm11mp-gic",    "qcom,msm-qgic2",
};
constexpr const CHAR8 *kGicV3Compatible = "arm,gic-v3";
constexpr const CHAR8 *kPl011Compatible = "arm,pl011";

// A tree is read only when it is whole; Source names a tree that is
// reported when it is not (the boot's own was checked when prepared).
BOOLEAN ValidTree(const VOID *Tree, const CHAR8 *Source) {
  if (Tree == nullptr) {
    return FALSE;
  }
  int Err = fdt_magic(Tree) == FDT_MAGIC ? FdtCheckUntrusted(Tree, fdt_totalsize(Tree)) : -FDT_ERR_BADMAGIC;
  if (Err != 0 && Source != nullptr) {
    AsciiPrint("Warning: The %a is damaged (%a): the board's devices are not looked up in it.\n", Source,
               fdt_strerror(Err));
  }
  return Err == 0;
}

// The first available node compatible with one of Names; -1 when none.
int FindCompatible(const VOID *Tree, const CHAR8 *const *Names, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    for (int Node = fdt_node_offset_by_compatible(Tree, -1, Names[Index]); Node >= 0;
         Node = fdt_node_offset_by_compatible(Tree, Node, Names[Index])) {
      if (FdtNodeAvailable(Tree, Node)) {
        return Node;
      }
    }
  }
  return -1;
}

// The console named by /chosen/stdout-path (a path or an alias, options
// after a ':' left off), when it is a PL011; else the first PL011.
int FindSerial(const VOID *Tree) {
  int Chosen = fdt_path_offset(Tree, "/chosen");
  int Length = 0;
  const char *Path = Chosen >= 0 ? (const char *)fdt_getprop(Tree, Chosen, "stdout-path", &Length) : nullptr;
  if (Path != nullptr && Length > 1) {
    int NameLength = 0;
    while (NameLength < Length - 1 && Path[NameLength] != '\0' && Path[NameLength] != ':') {
      NameLength++;
    }
    int Node = fdt_path_offset_namelen(Tree, Path, NameLength);
    if (Node >= 0 && fdt_node_check_compatible(Tree, Node, kPl011Compatible) == 0) {
      return Node;
    }
  }
  return FindCompatible(Tree, &kPl011Compatible, 1);
}

// Looks the two devices up in Tree (from Source, see ValidTree); each
// found one is set in *Devices. *GicKnown tells that the tree named a GIC
// at all (a GICv3 included).
VOID FromTree(const VOID *Tree, const CHAR8 *Source, BoardDevices *Devices, BOOLEAN *GicKnown,
              BOOLEAN *SerialKnown) {
  if (!ValidTree(Tree, Source)) {
    return;
  }
  UINT64 Address = 0;
  if (!*GicKnown) {
    int Gic = FindCompatible(Tree, kGicV2Compatibles, ARRAY_SIZE(kGicV2Compatibles));
    if (Gic >= 0 && TranslatedRegAddress(Tree, Gic, &Address)) {
      Devices->HasGicDistributor = TRUE;
      Devices->GicDistributor = Address;
      *GicKnown = TRUE;
    } else if (FindCompatible(Tree, &kGicV3Compatible, 1) >= 0) {
      *GicKnown = TRUE;
    }
  }
  if (!*SerialKnown) {
    int Serial = FindSerial(Tree);
    if (Serial >= 0 && TranslatedRegAddress(Tree, Serial, &Address)) {
      Devices->HasSerial = TRUE;
      Devices->Serial = Address;
      *SerialKnown = TRUE;
    }
  }
}

// The profile's address, when the page holding the registers is device
// memory in the firmware's map; otherwise the warning.
BOOLEAN ProfileAddressUsable(const FirmwareMemoryMap &Map, UINT64 Address, const CHAR8 *Device,
                             const CHAR8 *Consequence) {
  if (Map.Buffer != nullptr && MemoryMapCovers(Map, Address & ~(UINT64)EFI_PAGE_MASK, EFI_PAGE_SIZE, EfiMemoryMappedIO)) {
    return TRUE;
  }
  AsciiPrint("Warning: The %a at 0x%lX (profile \"%a\") is not device memory in the firmware's memory map "
             "and the device tree names none: %a.\n",
             Device, Address, gTarnbootSettings.ProfileName, Consequence);
  return FALSE;
}

// Bytes of registers from a device's base that the kernel start may
// touch: the distributor's SGI register at 0xF00, the PL011's at 0x18,
// both inside the 4 KiB frame of the device.
constexpr UINT64 kDeviceWindow = 0x1000;

// A device base from a tree, unless its registers could not be reached as
// words inside the address space or the window overlaps memory in the
// firmware's map (a write there would land in RAM that the boot or the
// firmware uses); otherwise the warning. Without a map only the alignment
// and the address space are checked.
BOOLEAN TreeAddressUsable(const FirmwareMemoryMap &Map, UINT64 Address, const CHAR8 *Device,
                          const CHAR8 *Consequence) {
  const CHAR8 *Fault = nullptr;
  if ((Address & 3) != 0) {
    Fault = "is not aligned to a word";
  } else if (Address + kDeviceWindow < Address) {
    Fault = "runs past the end of the address space";
  } else if (MemoryMapOverlapsMemory(Map, Address, kDeviceWindow)) {
    Fault = "is memory in the firmware's memory map";
  } else {
    return TRUE;
  }
  AsciiPrint("Warning: The %a at 0x%lX that the device tree names %a: %a.\n", Device, Address, Fault, Consequence);
  return FALSE;
}

}  // namespace

VOID FindBoardDevices(const VOID *BootTree, BoardDevices *Devices) {
  *Devices = BoardDevices();
  const TarnbootSettings &Settings = gTarnbootSettings;
  BOOLEAN GicKnown = FALSE;
  BOOLEAN SerialKnown = !Settings.PerformanceReport;  // not used: not looked for
  FromTree(FindConfigurationTable(gEfiDtbTableGuid), "firmware's Device Tree", Devices, &GicKnown, &SerialKnown);
  FromTree(BootTree, nullptr, Devices, &GicKnown, &SerialKnown);
  if (GicKnown && SerialKnown && !Devices->HasGicDistributor && !Devices->HasSerial) {
    return;
  }
  FirmwareMemoryMap Map;
  (void)ReadMemoryMap(&Map, 1);  // without a map, no profile address is device memory
  // A refused tree address leaves the device unused: the profile describes
  // another board than the one the tree does.
  if (Devices->HasGicDistributor &&
      !TreeAddressUsable(Map, Devices->GicDistributor, "GIC distributor", "the other cores are not woken")) {
    Devices->HasGicDistributor = FALSE;
  }
  if (Devices->HasSerial &&
      !TreeAddressUsable(Map, Devices->Serial, "serial port", "no boot-time summary is written")) {
    Devices->HasSerial = FALSE;
  }
  if (!GicKnown && ProfileAddressUsable(Map, Settings.InterruptDistributorBase + kGicdSgirOffset,
                                        "GIC distributor", "the other cores are not woken")) {
    Devices->HasGicDistributor = TRUE;
    Devices->GicDistributor = Settings.InterruptDistributorBase;
  }
  if (!SerialKnown &&
      ProfileAddressUsable(Map, Settings.DebugSerialBase, "serial port", "no boot-time summary is written")) {
    Devices->HasSerial = TRUE;
    Devices->Serial = Settings.DebugSerialBase;
  }
  FreeMemoryMap(&Map);
}
