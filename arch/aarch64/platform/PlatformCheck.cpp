// PlatformCheck.efi: started after PlatformSupport.efi, it checks what that
// driver installed, through the interfaces the boot images use:
// - the HOB list: a handoff table first, an end HOB it points to, and
//   system-memory descriptors that are page-granular, ascending, joined
//   (no two touch), equal to the device tree's memory nodes and covering
//   every piece of free memory in the memory map;
// - the text-to-device-path service: the load options hold the text of the
//   EFI system partition's device path and must convert to exactly the
//   path of the partition this image was loaded from; a memory-mapped node
//   converts to the right bytes and reads back (through the firmware's own
//   to-text service) as written; malformed text gives no path;
// - the DPC service: levels, order and the not-ready answer.
// It also lists the memory-map ranges a kernel must keep away from
// ("reserve" lines), which the Tarnboot runs compare with the tree.
#include <libfdt.h>

#include "arch/aarch64/tests/TestConsole.h"
#include "runtime/DevicePathLib.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/String.h"
#include "uefi/DevicePathProtocols.h"
#include "uefi/Dpc.h"
#include "uefi/Hob.h"
#include "uefi/LoadedImage.h"

namespace {

constexpr EFI_GUID kDeviceTreeTableGuid = {
    0xB1B621D5, 0xF19C, 0x41A5, {0x83, 0x0B, 0xD9, 0x15, 0x2C, 0x69, 0xAA, 0xE0}};
// Capacity of each range array in CheckMemory. A further range fails the check instead of being
// dropped, so a comparison never runs on a truncated list.
constexpr UINTN kMaxRanges = 16;

// The constant false result lets a caller write "return Fail(...)", or "condition || Fail(...)",
// which prints only when the condition does not hold.
bool Fail(const char *Why) {
  TestPrint(u"RAVO-TEST FAIL platform-check: ");
  TestPrintAscii(Why);
  TestPrint(u"\r\n");
  return false;
}

void Note(const char *What) {
  TestPrint(u"RAVO-TEST check: ");
  TestPrintAscii(What);
  TestPrint(u"\r\n");
}

const VOID *FindTable(const EFI_GUID &Guid) {
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(&gST->ConfigurationTable[Index].VendorGuid, &Guid)) {
      return gST->ConfigurationTable[Index].VendorTable;
    }
  }
  return nullptr;
}

// The end is not stored: Start + Length is the first byte after the range, and the comparisons
// below rely on that.
struct Range {
  UINT64 Start;
  UINT64 Length;
};

// Joins big-endian 32-bit cells, most significant first: {0x1, 0x80000000} gives 0x180000000. A
// count of 0 gives 0.
UINT64 ReadCells(const fdt32_t *Cells, int Count) {
  UINT64 Value = 0;
  for (int Index = 0; Index < Count; Index++) {
    Value = (Value << 32) | fdt32_to_cpu(Cells[Index]);
  }
  return Value;
}

// The device tree's RAM: "reg" of every memory node, in tree order.
bool TreeMemory(Range *Ranges, UINTN *Count) {
  const void *Tree = FindTable(kDeviceTreeTableGuid);
  if (Tree == nullptr || fdt_check_header(Tree) != 0) {
    return Fail("no valid device tree table");
  }
  int AddressCells = fdt_address_cells(Tree, 0);
  int SizeCells = fdt_size_cells(Tree, 0);
  *Count = 0;
  // The length 7 is the six letters of "memory" plus the terminating NUL, which a string property
  // in a device tree includes in its value.
  for (int Node = fdt_node_offset_by_prop_value(Tree, -1, "device_type", "memory", 7); Node >= 0;
       Node = fdt_node_offset_by_prop_value(Tree, Node, "device_type", "memory", 7)) {
    int Length = 0;
    const auto *Reg = static_cast<const fdt32_t *>(fdt_getprop(Tree, Node, "reg", &Length));
    // Bytes per (address, size) pair. With two cells each the stride is 16, so a 32-byte "reg"
    // gives two ranges, at offsets 0 and 16; a trailing partial pair is ignored.
    int Stride = (AddressCells + SizeCells) * 4;
    for (int Offset = 0; Reg != nullptr && Offset + Stride <= Length; Offset += Stride) {
      if (*Count == kMaxRanges) {
        return Fail("too many memory ranges in the tree");
      }
      const fdt32_t *Entry = Reg + Offset / 4;
      Ranges[*Count] = {ReadCells(Entry, AddressCells), ReadCells(Entry + AddressCells, SizeCells)};
      (*Count)++;
    }
  }
  return *Count > 0 || Fail("the device tree has no memory node");
}

// Validates the list while walking it and collects its memory ranges in Ranges for CheckMemory.
// The contents count only when the result is true, since a failure can leave the array partly
// filled.
bool CheckHobList(Range *Ranges, UINTN *Count) {
  const auto *List = static_cast<const UINT8 *>(FindTable(gEfiHobListGuid));
  if (List == nullptr) {
    return Fail("no HOB list table");
  }
  const auto *Handoff = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(List);
  if (Handoff->Header.HobType != EFI_HOB_TYPE_HANDOFF || Handoff->Header.HobLength != sizeof(*Handoff) ||
      Handoff->Version != 9) {
    return Fail("the HOB list does not start with a handoff table");
  }
  *Count = 0;
  const UINT8 *Cursor = List;
  for (UINTN Steps = 0;; Steps++) {
    const auto *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Cursor);
    // These limits keep the walk finite. A length below the header size could leave the cursor in
    // place, and a list without an end HOB stops at the step limit. HOBs are 8-byte aligned, so a
    // length that is not a multiple of 8 would misplace the next one.
    if (Steps > 64 || Header->HobLength < sizeof(*Header) || (Header->HobLength & 7) != 0) {
      return Fail("malformed HOB");
    }
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      if (Handoff->EfiEndOfHobList != reinterpret_cast<UINTN>(Cursor)) {
        return Fail("EfiEndOfHobList does not name the end HOB");
      }
      break;
    }
    // HOBs of other types are accepted and stepped over by their length.
    if (Header->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) {
      const auto *Resource = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR *>(Cursor);
      if (Resource->Header.HobLength != sizeof(*Resource) ||
          Resource->ResourceType != EFI_RESOURCE_SYSTEM_MEMORY) {
        return Fail("unexpected resource descriptor");
      }
      // The OR merges the low 12 bits of both values, so one test covers them: start 0x40000000
      // with length 0x8000800 leaves 0x800 and fails.
      if (Resource->ResourceLength == 0 ||
          ((Resource->PhysicalStart | Resource->ResourceLength) & 0xFFF) != 0) {
        return Fail("system-memory range not page-granular");
      }
      // The >= also rejects ranges that merely touch: after start 0x40000000 and length 0x1000, a
      // range at 0x40001000 fails because it should have been joined to the one before.
      if (*Count > 0 && Ranges[*Count - 1].Start + Ranges[*Count - 1].Length >= Resource->PhysicalStart) {
        return Fail("system-memory ranges not ascending and joined");
      }
      if (*Count == kMaxRanges) {
        return Fail("too many system-memory ranges");
      }
      Ranges[(*Count)++] = {Resource->PhysicalStart, Resource->ResourceLength};
    }
    Cursor += Header->HobLength;
  }
  return *Count > 0 || Fail("no system-memory range");
}

// Compares the HOB ranges with the tree first and then with the firmware's memory map, so the map
// loop can take the HOB ranges as already matching the tree's RAM.
bool CheckMemory() {
  Range Hobs[kMaxRanges], Tree[kMaxRanges];
  UINTN HobCount = 0, TreeCount = 0;
  if (!CheckHobList(Hobs, &HobCount) || !TreeMemory(Tree, &TreeCount)) {
    return false;
  }
  for (UINTN Index = 0; Index < HobCount; Index++) {
    TestPrint(u"RAVO-TEST check: system-memory ");
    TestPrintHex(Hobs[Index].Start);
    TestPrint(u" ");
    TestPrintHex(Hobs[Index].Length);
    TestPrint(u"\r\n");
  }
  // The tree lists banks one by one; banks that touch are one HOB range.
  UINTN Hob = 0;
  // The inner loop advances Index, hence no increment here. Banks at 0x40000000 and 0x50000000,
  // each 0x10000000 long, become one range of 0x20000000. Only neighbours in tree order are
  // joined, and the results must pair with the HOB ranges one to one in the same order.
  for (UINTN Index = 0; Index < TreeCount;) {
    UINT64 Start = Tree[Index].Start, End = Start + Tree[Index].Length;
    for (Index++; Index < TreeCount && Tree[Index].Start == End; Index++) {
      End += Tree[Index].Length;
    }
    if (Hob == HobCount || Hobs[Hob].Start != Start || Hobs[Hob].Length != End - Start) {
      return Fail("HOB ranges differ from the device tree's memory");
    }
    Hob++;
  }
  if (Hob != HobCount) {
    return Fail("more HOB ranges than the device tree has memory");
  }

  UINTN MapSize = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  // A zero-sized query is expected to answer "too small"; it is what supplies MapSize and
  // DescriptorSize for the allocation.
  if (gBS->GetMemoryMap(&MapSize, nullptr, &Key, &DescriptorSize, &Version) != EFI_BUFFER_TOO_SMALL) {
    return Fail("memory map size query");
  }
  // Allocating the buffer can itself split a descriptor and make the map grow, so there is room
  // for four more.
  MapSize += 4 * DescriptorSize;
  auto *Map = static_cast<UINT8 *>(AllocatePool(MapSize));
  if (Map == nullptr || gBS->GetMemoryMap(&MapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map), &Key,
                                          &DescriptorSize, &Version) != EFI_SUCCESS) {
    FreePool(Map);
    return Fail("memory map read");
  }
  bool Covered = true;
  // Steps by the size the firmware reports, not by sizeof: UEFI allows descriptors longer than the
  // structure, and indexing an array would then read the wrong fields.
  for (UINTN Offset = 0; Offset + DescriptorSize <= MapSize; Offset += DescriptorSize) {
    const auto *Descriptor = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(Map + Offset);
    UINT64 Start = Descriptor->PhysicalStart, End = Start + Descriptor->NumberOfPages * EFI_PAGE_SIZE;
    switch (Descriptor->Type) {
      // A free piece must lie wholly within one HOB range. Since those ranges never touch, a piece
      // spanning two of them would also cover the gap between. A miss is only remembered, so the
      // loop still prints the remaining reserve lines.
      case EfiConventionalMemory: {
        bool Inside = false;
        for (UINTN Index = 0; Index < HobCount; Index++) {
          Inside = Inside || (Start >= Hobs[Index].Start && End <= Hobs[Index].Start + Hobs[Index].Length);
        }
        Covered = Covered && Inside;
        break;
      }
      // Printed as start and length in hex; these types do not affect the verdict. Loader and
      // boot-services memory falls to the default case, as it becomes free once boot services end.
      case EfiReservedMemoryType:
      case EfiRuntimeServicesCode:
      case EfiRuntimeServicesData:
      case EfiUnusableMemory:
      case EfiACPIReclaimMemory:
      case EfiACPIMemoryNVS:
        TestPrint(u"RAVO-TEST check: reserve ");
        TestPrintHex(Start);
        TestPrint(u" ");
        TestPrintHex(End - Start);
        TestPrint(u"\r\n");
        break;
      default:
        break;
    }
  }
  FreePool(Map);
  if (!Covered) {
    return Fail("free memory outside the HOB ranges");
  }
  Note("hob-list matches the memory node and covers free memory");
  return true;
}

// A size of 0 never matches, so two paths without a usable size are not taken as equal. Otherwise
// both must have the same length and the same bytes.
bool SamePath(const EFI_DEVICE_PATH_PROTOCOL *First, const EFI_DEVICE_PATH_PROTOCOL *Second) {
  UINTN Size = GetDevicePathSize(First);
  return Size != 0 && Size == GetDevicePathSize(Second) && CompareMem(First, Second, Size) == 0;
}

bool CheckFromText(EFI_HANDLE ImageHandle) {
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText = nullptr;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr,
                                    reinterpret_cast<VOID **>(&FromText)))) {
    return Fail("no device-path-from-text protocol");
  }
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDevicePathToTextProtocolGuid, nullptr,
                                    reinterpret_cast<VOID **>(&ToText)))) {
    return Fail("the firmware has no device-path-to-text protocol");
  }

  // The partition this image came from, as the firmware names it.
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                    reinterpret_cast<VOID **>(&Image)))) {
    return Fail("no loaded image protocol");
  }
  EFI_DEVICE_PATH_PROTOCOL *Partition = DevicePathFromHandle(Image->DeviceHandle);
  if (Partition == nullptr) {
    return Fail("the image's device has no device path");
  }
  // Logged before the load options are read, so the firmware's own text for the partition is on
  // the console even if a later step fails.
  CHAR16 *FirmwareText = ToText->ConvertDevicePathToText(Partition, FALSE, FALSE);
  TestPrint(u"RAVO-TEST check: esp-path=");
  TestPrint(FirmwareText != nullptr ? FirmwareText : u"(none)");
  TestPrint(u"\r\n");
  FreePool(FirmwareText);

  CHAR16 Options[512];
  const CHAR16 *Expected = TestLoadOptions(ImageHandle, Options, 512);
  if (Expected == nullptr) {
    return Fail("no load options (the text of the partition's device path)");
  }
  EFI_DEVICE_PATH_PROTOCOL *Converted = FromText->ConvertTextToDevicePath(Expected);
  // The comparison result is kept so that the converted path can be released before either outcome
  // is reported.
  bool Same = Converted != nullptr && SamePath(Converted, Partition);
  FreePool(Converted);
  if (!Same) {
    return Fail("the partition's text does not convert to its device path");
  }
  Note("esp text converts to the partition's device path");

  // A memory-mapped range, as the memory-mapped loader reads it.
  EFI_DEVICE_PATH_PROTOCOL *Mapped =
      FromText->ConvertTextToDevicePath(u"MemoryMapped(0xb,0x50000000,0x5000ffff)");
  if (Mapped == nullptr) {
    return Fail("MemoryMapped text does not convert");
  }
  // Node layout: type at byte 0, subtype at 1, length at 2, memory type at 4, start at 8, end at
  // 16. That makes 24 bytes, with the end node following at 24. The fields are copied out because
  // device path nodes carry no alignment guarantee.
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Mapped);
  UINT32 MemoryType = 0;
  UINT64 Start = 0, End = 0;
  CopyMem(&MemoryType, Bytes + 4, 4);
  CopyMem(&Start, Bytes + 8, 8);
  CopyMem(&End, Bytes + 16, 8);
  bool NodeOk = Bytes[0] == 1 && Bytes[1] == 3 && DevicePathNodeLength(Bytes) == 24 && MemoryType == 0xB &&
                Start == 0x50000000 && End == 0x5000FFFF && IsDevicePathEnd(Bytes + 24);
  // Only a node whose bytes are right goes to the firmware, so a wrong encoding is reported as
  // such and not as a reading difference. The expected text starts with a slash that the input did
  // not have.
  CHAR16 *Back = NodeOk ? ToText->ConvertDevicePathToText(Mapped, FALSE, FALSE) : nullptr;
  bool BackOk = Back != nullptr && StrCmp(Back, u"/MemoryMapped(0xb,0x50000000,0x5000ffff)") == 0;
  if (Back != nullptr) {
    TestPrint(u"RAVO-TEST check: firmware reads it back as ");
    TestPrint(Back);
    TestPrint(u"\r\n");
  }
  FreePool(Back);
  FreePool(Mapped);
  if (!NodeOk || !BackOk) {
    return Fail(NodeOk ? "the firmware reads the MemoryMapped node differently"
                       : "MemoryMapped node bytes wrong");
  }
  // Covers both a bad argument list and a null pointer; each must give a null path.
  if (FromText->ConvertTextToDevicePath(u"MemoryMapped(0xb,zz)") != nullptr ||
      FromText->ConvertTextToDevicePath(nullptr) != nullptr) {
    return Fail("malformed text converted");
  }
  Note("MemoryMapped text converts and reads back");
  return true;
}

// Seen keeps the levels of the first four calls, while Count goes on rising, so surplus calls
// still show up in the count checks.
struct DpcRecord {
  EFI_TPL Seen[4];
  UINTN Count;
};

// Learns the level it runs at by raising to the highest one, which is allowed from any level, and
// restoring what RaiseTPL returned.
VOID EFIAPI RecordDpc(VOID *Context) {
  auto *Record = static_cast<DpcRecord *>(Context);
  // Raising to the current level returns it.
  EFI_TPL Now = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Now);
  if (Record->Count < 4) {
    Record->Seen[Record->Count] = Now;
  }
  Record->Count++;
}

// Queues RecordDpc for its record at the level it runs at.
struct ChainRecord {
  EFI_DPC_PROTOCOL *Dpc;
  DpcRecord *Record;
};

VOID EFIAPI ChainDpc(VOID *Context) {
  auto *Chain = static_cast<ChainRecord *>(Context);
  EFI_TPL Now = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Now);
  (void)Chain->Dpc->QueueDpc(Chain->Dpc, Now, RecordDpc, Chain->Record);
}

bool CheckDpc() {
  EFI_DPC_PROTOCOL *Dpc = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Dpc)))) {
    return Fail("no DPC protocol");
  }
  DpcRecord Record = {};
  if (Dpc->QueueDpc(Dpc, TPL_APPLICATION - 1, RecordDpc, &Record) != EFI_INVALID_PARAMETER ||
      Dpc->QueueDpc(Dpc, TPL_HIGH_LEVEL + 1, RecordDpc, &Record) != EFI_INVALID_PARAMETER ||
      Dpc->QueueDpc(Dpc, TPL_CALLBACK, nullptr, &Record) != EFI_INVALID_PARAMETER) {
    return Fail("QueueDpc accepted a bad level or procedure");
  }
  if (Dpc->DispatchDpc(Dpc) != EFI_NOT_READY) {
    return Fail("DispatchDpc of an empty queue did not answer not-ready");
  }
  // Queued low level first; the higher level must run first.
  if (Dpc->QueueDpc(Dpc, TPL_CALLBACK, RecordDpc, &Record) != EFI_SUCCESS ||
      Dpc->QueueDpc(Dpc, TPL_NOTIFY, RecordDpc, &Record) != EFI_SUCCESS) {
    return Fail("QueueDpc failed");
  }
  // From TPL_NOTIFY only the TPL_NOTIFY procedure may run.
  EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  EFI_STATUS Raised = Dpc->DispatchDpc(Dpc);
  gBS->RestoreTPL(Old);
  if (Raised != EFI_SUCCESS || Record.Count != 1 || Record.Seen[0] != TPL_NOTIFY) {
    return Fail("dispatch at TPL_NOTIFY ran the wrong procedures");
  }
  if (Dpc->DispatchDpc(Dpc) != EFI_SUCCESS || Record.Count != 2 || Record.Seen[1] != TPL_CALLBACK ||
      Dpc->DispatchDpc(Dpc) != EFI_NOT_READY) {
    return Fail("dispatch at TPL_APPLICATION ran the wrong procedures");
  }
  // A procedure queued by one that runs at the caller's level runs in the
  // same dispatch, and the caller is back at its level afterwards.
  DpcRecord Chained = {};
  ChainRecord Chain = {Dpc, &Chained};
  Old = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Queued = Dpc->QueueDpc(Dpc, TPL_CALLBACK, ChainDpc, &Chain);
  EFI_STATUS Ran = Dpc->DispatchDpc(Dpc);
  EFI_TPL After = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(After);
  gBS->RestoreTPL(Old);
  if (Queued != EFI_SUCCESS || Ran != EFI_SUCCESS || Chained.Count != 1 || Chained.Seen[0] != TPL_CALLBACK ||
      After != TPL_CALLBACK || Dpc->DispatchDpc(Dpc) != EFI_NOT_READY) {
    return Fail("a procedure queued from a procedure did not run in the same dispatch at its level");
  }
  Note("dpc levels and order");
  return true;
}

}  // namespace

// RuntimeInitialize comes first because the checks use gBS and gST. The first failing check ends
// the run, so at most one FAIL line appears, and the PASS line is printed only after all three
// succeed.
EFI_STATUS EFIAPI PlatformCheckEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RuntimeInitialize(SystemTable);
  TestPrint(u"\r\n");
  if (!CheckFromText(ImageHandle) || !CheckMemory() || !CheckDpc()) {
    return EFI_ABORTED;
  }
  TestPrint(u"RAVO-TEST PASS platform-check\r\n");
  return EFI_SUCCESS;
}
