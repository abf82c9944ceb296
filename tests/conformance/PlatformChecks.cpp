// Stall, the monotonic count, configuration tables and the device paths
// of the application's own handles.
#include "runtime/DevicePathLib.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "tests/conformance/Conformance.h"
#include "uefi/DevicePath.h"
#include "uefi/SimpleNetwork.h"

namespace conformance {

namespace {

// Checks time and counter services, the configuration table list, and the device paths around the
// application's image and the network controller. Each check makes its calls, copies the counters
// and outputs that later calls would overwrite, and prints them as observations. The two notify
// functions only count, and their counters are read back by the check that created the event.
// Timer, table and watchdog changes are undone again before the check that made them returns,
// because the firmware's tables and timers outlive it.
constexpr EFI_GUID kTable = {0x7C0F3A51, 0x2B9E, 0x4D6A, {0x91, 0x3E, 0x5A, 0x0B, 0x6C, 0x21, 0xD0, 0x01}};
// The tables' contents are not read by these checks. Two variables are needed so that their
// addresses tell the first installation from its replacement.
UINT32 gTableOne = 1;
UINT32 gTableTwo = 2;

UINTN gTimerCalls = 0;
VOID EFIAPI CountTimer(EFI_EVENT, VOID *) {
  gTimerCalls++;
}
UINTN gTableSignals = 0;
VOID EFIAPI CountTable(EFI_EVENT, VOID *) {
  gTableSignals++;
}

// The table entry for kTable, or null.
VOID *TableValue(UINTN *Entries) {
  *Entries = gST->NumberOfTableEntries;
  // The list is read afresh from gST on each call, since installing or removing a table may move
  // it or change its length. The count is stored even when no entry is found.
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(&gST->ConfigurationTable[Index].VendorGuid, &kTable)) {
      return gST->ConfigurationTable[Index].VendorTable;
    }
  }
  return nullptr;
}

// Whether the system table's header CRC matches its contents.
bool SystemTableCrcValid() {
  EFI_SYSTEM_TABLE Copy;
  // Works on a copy because the checksum is defined with its own field set to zero, and the live
  // table must not be disturbed.
  CopyMem(&Copy, gST, sizeof(Copy));
  UINT32 Stored = Copy.Hdr.CRC32;
  Copy.Hdr.CRC32 = 0;
  UINT32 Computed = 0;
  // HeaderSize says how many bytes the checksum covers. It is capped at the size of the copy, so a
  // larger table is not read past the end of Copy.
  if (EFI_ERROR(gBS->CalculateCrc32(
          &Copy, gST->Hdr.HeaderSize < sizeof(Copy) ? gST->Hdr.HeaderSize : sizeof(Copy), &Computed))) {
    return false;
  }
  return Computed == Stored;
}

const EFI_DEVICE_PATH_PROTOCOL *LastNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const EFI_DEVICE_PATH_PROTOCOL *Last = nullptr;
  // Last trails one node behind Path, so it holds the final node before the end node. It stays
  // null for a null path or one that is just an end node. The guard stops after 64 nodes if no end
  // node turns up.
  for (UINTN Guard = 0; Path != nullptr && !IsDevicePathEnd(Path) && Guard < 64; Guard++) {
    Last = Path;
    Path = NextDevicePathNode(Path);
  }
  return Last;
}

}  // namespace

void CheckTimeAndCounters() {
  // Stall lets a due notify timer run: during the stall or right after.
  gTimerCalls = 0;
  EFI_EVENT Timer = nullptr;
  gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountTimer, nullptr, &Timer);
  gBS->SetTimer(Timer, TimerRelative, 20000);  // 2 ms
  // Stall counts in microseconds and SetTimer in units of 100 ns, so the timer is due after 2 ms
  // of a 5 ms stall.
  EFI_STATUS Stalled = gBS->Stall(5000);
  // Saved at once, so that calls made during the stall can be told from those made by the end of
  // the wait below.
  UINTN DuringStall = gTimerCalls;
  EFI_EVENT Plain = nullptr;
  // An event without a notify function, because WaitForEvent refuses EVT_NOTIFY_SIGNAL events.
  // Waiting 1 ms on it gives the firmware a chance to dispatch a notification still pending after
  // the stall.
  gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Plain);
  gBS->SetTimer(Plain, TimerRelative, 10000);
  UINTN Index = 0;
  gBS->WaitForEvent(1, &Plain, &Index);
  Observe("stall.notify-timer", "stall %a; notify ran %u times by its end, %u after a wait",
          StatusName(Stalled), static_cast<unsigned>(DuringStall), static_cast<unsigned>(gTimerCalls));
  gBS->CloseEvent(Timer);
  gBS->CloseEvent(Plain);
  Observe("stall.zero", "%a", StatusName(gBS->Stall(0)));

  UINT64 First = 0, Second = 0;
  EFI_STATUS One = gBS->GetNextMonotonicCount(&First);
  EFI_STATUS Two = gBS->GetNextMonotonicCount(&Second);
  EFI_STATUS NoCount = gBS->GetNextMonotonicCount(nullptr);
  // Exactly one more is reported apart from merely larger, as another caller may take a count
  // between the two calls.
  Observe("monotonic.count", "%a %a, second %a, no result %a", StatusName(One), StatusName(Two),
          Second == First + 1 ? "is the first plus one" : (Second > First ? "is larger" : "is not larger"),
          StatusName(NoCount));
  // Watchdog codes up to 0xFFFF are the firmware's own.
  EFI_STATUS OwnCode = gBS->SetWatchdogTimer(300, 0x10, 0, nullptr);
  // 0x10000 is the first code outside the firmware's range.
  EFI_STATUS UserCode = gBS->SetWatchdogTimer(300, 0x10000, 0, nullptr);
  // A timeout of zero disarms the watchdog. This has to come last, or an accepted 300-second timer
  // would stay armed and reset the machine during a longer run.
  EFI_STATUS Off = gBS->SetWatchdogTimer(0, 0, 0, nullptr);
  Observe("services.watchdog", "firmware code %a, own code %a, off %a", StatusName(OwnCode),
          StatusName(UserCode), StatusName(Off));

  static const char kCheck[] = "123456789";
  UINT32 Crc = 0;
  // The length of 9 leaves out the string's terminator. For these nine digits the standard CRC-32
  // gives 0xCBF43926.
  EFI_STATUS Computed = gBS->CalculateCrc32(const_cast<char *>(kCheck), 9, &Crc);
  UINT32 Ignored = 0;
  EFI_STATUS Empty = gBS->CalculateCrc32(const_cast<char *>(kCheck), 0, &Ignored);
  EFI_STATUS NoResult = gBS->CalculateCrc32(const_cast<char *>(kCheck), 9, nullptr);
  Observe("services.crc32", "%a (%a), no bytes %a, no result %a", StatusName(Computed),
          Crc == 0xCBF43926 ? "the check value" : "another value", StatusName(Empty), StatusName(NoResult));

  UINT32 High = 0;
  EFI_STATUS HighStatus = gRT->GetNextHighMonotonicCount(&High);
  UINT64 Third = 0;
  // The high count is the upper 32 bits of the 64-bit counter, so a count taken straight
  // afterwards should carry it: if High is 5, Third >> 32 is 5 too. When the high call failed
  // there is nothing to compare.
  gBS->GetNextMonotonicCount(&Third);
  Observe("monotonic.high", "%a, %a", StatusName(HighStatus),
          EFI_ERROR(HighStatus) ? "count unchanged"
                                : ((Third >> 32) == High ? "the count's upper half" : "other"));
}

void CheckConfigurationTables() {
  UINTN Before = 0, Entries = 0;
  // Called for the entry count alone. It is the baseline for the "more entries" figures in all
  // three observations.
  TableValue(&Before);
  gTableSignals = 0;
  EFI_EVENT Event = nullptr;
  // The table's GUID serves as the event group, which the firmware signals when a table with that
  // GUID is installed, replaced or removed. The event must exist before the first installation to
  // see it.
  gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountTable, nullptr, &kTable, &Event);
  EFI_STATUS Installed = gBS->InstallConfigurationTable(&kTable, &gTableOne);
  VOID *Value = TableValue(&Entries);
  // The entry count and table pointer are part of the system table, so a changed list leaves the
  // old checksum stale unless the firmware recalculates it.
  bool CrcAfterInstall = SystemTableCrcValid();
  Observe("tables.install", "%a, %u more entries, %a, signalled %u, system table CRC %a",
          StatusName(Installed), static_cast<unsigned>(Entries - Before),
          Value == &gTableOne ? "points at it" : "other", static_cast<unsigned>(gTableSignals),
          CrcAfterInstall ? "valid" : "stale");
  // Installing under a GUID already in the list swaps the pointer and adds no entry. The signal
  // count is not reset, so one signal for each change shows as 1 here for the install plus 1 more,
  // 2 in all.
  EFI_STATUS Replaced = gBS->InstallConfigurationTable(&kTable, &gTableTwo);
  Value = TableValue(&Entries);
  Observe("tables.replace", "%a, %u more entries, %a, signalled %u", StatusName(Replaced),
          static_cast<unsigned>(Entries - Before), Value == &gTableTwo ? "points at the new one" : "other",
          static_cast<unsigned>(gTableSignals));
  // A null table asks for removal. Value and checksum are taken before the repeated removal and
  // the null GUID are tried, but the signal count is read in the Observe call after them, so it
  // includes any signal they cause.
  EFI_STATUS Removed = gBS->InstallConfigurationTable(&kTable, nullptr);
  Value = TableValue(&Entries);
  bool CrcAfterRemove = SystemTableCrcValid();
  EFI_STATUS RemovedAgain = gBS->InstallConfigurationTable(&kTable, nullptr);
  EFI_STATUS NoGuid = gBS->InstallConfigurationTable(nullptr, &gTableOne);
  Observe("tables.remove", "%a, %u more entries, %a, signalled %u, CRC %a; again %a; no GUID %a",
          StatusName(Removed), static_cast<unsigned>(Entries - Before),
          Value == nullptr ? "gone" : "still there", static_cast<unsigned>(gTableSignals),
          CrcAfterRemove ? "valid" : "stale", StatusName(RemovedAgain), StatusName(NoGuid));
  gBS->CloseEvent(Event);
}

void CheckDevicePaths(const App &Self) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = Self.Loaded;
  const EFI_DEVICE_PATH_PROTOCOL *File = Loaded->FilePath;
  // The path has to be a file node followed directly by the end node. A directory split over
  // several file nodes is reported as "other".
  bool FileNode = File != nullptr && DevicePathType(File) == MEDIA_DEVICE_PATH &&
                  DevicePathSubType(File) == MEDIA_FILEPATH_DP && IsDevicePathEnd(NextDevicePathNode(File));
  EFI_DEVICE_PATH_PROTOCOL *Device = DevicePathFromHandle(Loaded->DeviceHandle);
  Observe("paths.loaded-image", "file path %a, device handle %a", FileNode ? "one file node" : "other",
          Device != nullptr ? "has a device path" : "has none");
  EFI_DEVICE_PATH_PROTOCOL *Full = nullptr;
  EFI_STATUS HasFull = gBS->HandleProtocol(Self.Image, &gEfiLoadedImageDevicePathProtocolGuid,
                                           reinterpret_cast<VOID **>(&Full));
  // Builds a new path from device and file part, to be compared byte for byte with the one the
  // firmware installed on the image handle. The result is pool memory and is released below.
  EFI_DEVICE_PATH_PROTOCOL *Joined = AppendDevicePath(Device, File);
  UINTN JoinedSize = GetDevicePathSize(Joined);
  bool Same = !EFI_ERROR(HasFull) && Joined != nullptr && GetDevicePathSize(Full) == JoinedSize &&
              CompareMem(Full, Joined, JoinedSize) == 0;
  Observe("paths.loaded-image-device-path", "%a, %a", StatusName(HasFull),
          Same ? "the device path and the file path" : "other");
  // The whole path leads back to the device, with the file node left over.
  EFI_HANDLE Found = nullptr;
  // LocateDevicePath moves this pointer past the part it matched, so a second pointer is used and
  // Joined still holds the start for FreePool. Rest points into the same memory and is read before
  // the release.
  EFI_DEVICE_PATH_PROTOCOL *Rest = Joined;
  EFI_STATUS Located = Joined == nullptr ? EFI_OUT_OF_RESOURCES
                                         : gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Rest, &Found);
  Observe("paths.locate-image-device", "%a, %a, %a", StatusName(Located),
          Found == Loaded->DeviceHandle ? "the device handle" : "another handle",
          !EFI_ERROR(Located) && Rest != nullptr && GetDevicePathSize(Rest) == GetDevicePathSize(File)
              ? "the file node left"
              : "other rest");
  if (Joined != nullptr) {
    gBS->FreePool(Joined);
  }

  // Every handle with a device path: paths are well formed and distinct
  // handles do not share one.
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  UINTN Valid = 0, Duplicates = 0;
  if (!EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &gEfiDevicePathProtocolGuid, nullptr, &Count, &Handles))) {
    for (UINTN I = 0; I < Count; I++) {
      EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(Handles[I]);
      // A path that is absent or malformed is left out of Valid, which then falls short of Count.
      // It also skips the comparison, whose size depends on a proper end node.
      if (Path == nullptr || !IsDevicePathValid(Path, 0)) {
        continue;
      }
      Valid++;
      UINTN Size = GetDevicePathSize(Path);
      // Looking just at earlier handles compares each pair once. Three handles sharing one path
      // would count 1 for the second and 2 for the third, 3 in all.
      for (UINTN J = 0; J < I; J++) {
        EFI_DEVICE_PATH_PROTOCOL *Other = DevicePathFromHandle(Handles[J]);
        if (Other != nullptr && GetDevicePathSize(Other) == Size && CompareMem(Other, Path, Size) == 0) {
          Duplicates++;
        }
      }
    }
    gBS->FreePool(Handles);
  }
  Observe("paths.all-handles", "%a, %a", Valid == Count ? "all well formed" : "some malformed",
          Duplicates == 0 ? "no two alike" : "some alike");

  // A network controller's path ends in a MAC node with its address.
  if (!EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleNetworkProtocolGuid, nullptr, &Count, &Handles))) {
    EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
    // A successful LocateHandleBuffer returns at least one handle, so index 0 exists.
    gBS->HandleProtocol(Handles[0], &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Snp));
    const EFI_DEVICE_PATH_PROTOCOL *Last = LastNode(DevicePathFromHandle(Handles[0]));
    // The length is tested as well as the type, because the whole structure is copied from the
    // node below.
    bool MacNode = Last != nullptr && DevicePathType(Last) == MESSAGING_DEVICE_PATH &&
                   DevicePathSubType(Last) == MSG_MAC_ADDR_DP &&
                   DevicePathNodeLength(Last) >= sizeof(MAC_ADDR_DEVICE_PATH);
    const char *Address = "another address";
    UINT8 IfType = 0;
    if (MacNode && Snp != nullptr) {
      MAC_ADDR_DEVICE_PATH Node;
      // Nodes in a device path are packed and may start at any byte, so the fields are read from
      // an aligned copy.
      CopyMem(&Node, Last, sizeof(Node));
      // The permanent address is tried first, so a controller whose two addresses are equal is
      // reported with that one.
      if (CompareMem(Node.MacAddress.Addr, Snp->Mode->PermanentAddress.Addr, 6) == 0) {
        Address = "the permanent address";
      } else if (CompareMem(Node.MacAddress.Addr, Snp->Mode->CurrentAddress.Addr, 6) == 0) {
        Address = "the current address";
      }
      IfType = Node.IfType;
    }
    Observe("paths.network", "ends in %a, %a, interface type %u", MacNode ? "a MAC node" : "another node",
            Address, static_cast<unsigned>(IfType));
    gBS->FreePool(Handles);
  }
}

}  // namespace conformance
