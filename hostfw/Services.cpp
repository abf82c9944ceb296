// The service tables: thin entry points that check the call is legal now
// and hand it to the active firmware.
#include <cstdarg>
#include <cstring>

#include "hostfw/Services.h"

#include "hostfw/Firmware.h"

namespace hostfw {

namespace {

// Builds the EFI boot, runtime and system tables that clients call through, and holds the
// functions their slots point to. A boot service fetches the active Firmware, notes the caller's
// return address, asks EnterBootService for permission, in many cases checks the task priority
// level, and then passes its arguments to a Firmware member that does the work. Runtime services
// skip that gate and go straight to the active Firmware. State lives in Firmware, apart from the
// CRC lookup table kept here. FillServiceTables has to run before a client uses the tables, and a
// later change to a filled slot makes that table's header CRC stale.
UINT32 Crc32(const void *Data, size_t Size) {
  static UINT32 Table[256];
  static bool Ready = false;
  // The table is built on the first call and kept for the life of the process, so later calls pay
  // only for the bytes they read.
  if (!Ready) {
    for (UINT32 Index = 0; Index < 256; Index++) {
      UINT32 Value = Index;
      for (int Bit = 0; Bit < 8; Bit++) {
        // One step of polynomial division with the bits reflected: the lowest bit leaves first,
        // and the polynomial is folded in only when that bit was set. Eight steps turn index 1
        // into 0x77073096.
        Value = (Value & 1) ? (Value >> 1) ^ 0xEDB88320u : Value >> 1;
      }
      Table[Index] = Value;
    }
    Ready = true;
  }
  // Starting from all ones makes leading zero bytes count; with a zero start they would leave the
  // CRC unchanged.
  UINT32 Crc = 0xFFFFFFFFu;
  const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
  for (size_t Index = 0; Index < Size; Index++) {
    // The low byte of the running CRC, mixed with the next input byte, picks the entry that stands
    // for eight single-bit steps at once.
    Crc = Table[(Crc ^ Bytes[Index]) & 0xFF] ^ (Crc >> 8);
  }
  // The final inversion completes the common CRC-32, which gives 0xCBF43926 for the nine ASCII
  // characters 123456789. For Size 0 the two inversions cancel and the result is 0.
  return Crc ^ 0xFFFFFFFFu;
}

}  // namespace

// Crc32 has internal linkage, so this wrapper is how other translation units get the same checksum
// that the table headers use.
UINT32 HostCrc32(const void *Data, size_t Size) { return Crc32(Data, Size); }

// Records the caller for allocation sites before anything else runs.
#define BOOT_SERVICE(Name, Fallback)                  \
  Firmware &F = Firmware::Active();                   \
  F.ServiceCaller = __builtin_return_address(0);      \
  if (!F.EnterBootService(Name)) {                    \
    return Fallback;                                  \
  }

// Groups the entry points as static members, so that each has a plain function address that fits a
// table slot. BOOT_SERVICE must be expanded directly in the entry point: it declares F for the
// lines after it, returns from the enclosing function on refusal, and __builtin_return_address(0)
// names the client only when taken in the function the client called.
struct Services {
  // TPL.
  static EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) {
    // A refused raise hands back the requested level, since this service returns a TPL and has no
    // status to report an error with.
    BOOT_SERVICE("RaiseTPL", NewTpl);
    return F.Raise(NewTpl);
  }
  static VOID EFIAPI RestoreTPL(EFI_TPL OldTpl) {
    // The empty fallback turns the macro's return into a plain one, as a VOID service needs.
    // CopyMem and SetMem use the same form.
    BOOT_SERVICE("RestoreTPL", );
    F.Restore(OldTpl);
  }

  // Memory.
  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                         EFI_PHYSICAL_ADDRESS *Memory) {
    BOOT_SERVICE("AllocatePages", EFI_UNSUPPORTED);
    // CheckTplAtMost gives no result that is used here, so the entry point itself never turns a
    // level violation into an error status. The service name is passed along to identify the call.
    F.CheckTplAtMost(TPL_NOTIFY, "AllocatePages");
    return F.PagesAllocate(Type, MemoryType, Pages, Memory);
  }
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
    BOOT_SERVICE("FreePages", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_NOTIFY, "FreePages");
    return F.PagesFree(Memory, Pages);
  }
  static EFI_STATUS EFIAPI GetMemoryMap(UINTN *MapSize, EFI_MEMORY_DESCRIPTOR *Map, UINTN *Key, UINTN *DescSize,
                                        UINT32 *Version) {
    // No level limit is applied here, unlike in the services that allocate or free memory.
    BOOT_SERVICE("GetMemoryMap", EFI_UNSUPPORTED);
    return F.MemoryMap(MapSize, Map, Key, DescSize, Version);
  }
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
    BOOT_SERVICE("AllocatePool", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_NOTIFY, "AllocatePool");
    return F.PoolAllocate(Type, Size, Buffer);
  }
  static EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
    BOOT_SERVICE("FreePool", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_NOTIFY, "FreePool");
    return F.PoolFree(Buffer);
  }

  // Events.
  static EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, VOID *Context,
                                       EFI_EVENT *Event) {
    BOOT_SERVICE("CreateEvent", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_NOTIFY, "CreateEvent");
    // The null argument is the event group: a plain CreateEvent shares NewEvent with CreateEventEx
    // and simply belongs to no named group.
    return F.NewEvent(Type, NotifyTpl, Notify, Context, nullptr, Event);
  }
  static EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify,
                                         const VOID *Context, const EFI_GUID *Group, EFI_EVENT *Event) {
    // Works like CreateEvent but can carry a group. With a null Group, the two types tested below
    // are let through and NewEvent handles them just as it does for CreateEvent.
    BOOT_SERVICE("CreateEventEx", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_NOTIFY, "CreateEventEx");
    // Types that name their own group take no other.
    if (Group != nullptr && (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)) {
      return EFI_INVALID_PARAMETER;
    }
    return F.NewEvent(Type, NotifyTpl, Notify, Context, Group, Event);
  }
  static EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 Trigger) {
    BOOT_SERVICE("SetTimer", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_NOTIFY, "SetTimer");
    return F.DoSetTimer(Event, Type, Trigger);
  }
  static EFI_STATUS EFIAPI WaitForEvent(UINTN Count, EFI_EVENT *Events, UINTN *Index) {
    BOOT_SERVICE("WaitForEvent", EFI_UNSUPPORTED);
    return F.DoWait(Count, Events, Index);
  }
  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
    // Signalling has no level check here, so a notification function running at a high TPL can
    // still signal other events. CheckEvent is left open in the same way.
    BOOT_SERVICE("SignalEvent", EFI_UNSUPPORTED);
    return F.DoSignal(Event);
  }
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
    BOOT_SERVICE("CloseEvent", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_NOTIFY, "CloseEvent");
    return F.DoClose(Event);
  }
  static EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event) {
    BOOT_SERVICE("CheckEvent", EFI_UNSUPPORTED);
    return F.DoCheck(Event);
  }

  // Protocol handler services.
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Guid,
                                                    EFI_INTERFACE_TYPE Type, VOID *Interface) {
    BOOT_SERVICE("InstallProtocolInterface", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_NOTIFY, "InstallProtocolInterface");
    // Native is the only interface type accepted. Type is therefore settled here and is not passed
    // on to Install.
    if (Type != EFI_NATIVE_INTERFACE) {
      return EFI_INVALID_PARAMETER;
    }
    return F.Install(Handle, Guid, Interface);
  }
  static EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID *Old,
                                                      VOID *New) {
    BOOT_SERVICE("ReinstallProtocolInterface", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_NOTIFY, "ReinstallProtocolInterface");
    return F.Reinstall(Handle, Guid, Old, New);
  }
  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID *Interface) {
    BOOT_SERVICE("UninstallProtocolInterface", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_NOTIFY, "UninstallProtocolInterface");
    return F.Uninstall(Handle, Guid, Interface);
  }
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID **Interface) {
    BOOT_SERVICE("HandleProtocol", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_NOTIFY, "HandleProtocol");
    // The older lookup is expressed as an open with the core image as agent and no controller. It
    // thus takes the same path as OpenProtocol, and the BY_HANDLE_PROTOCOL attribute lets Open
    // tell the two apart.
    return F.Open(Handle, Guid, Interface, F.CoreImageHandle, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  }
  static EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *Guid, EFI_EVENT Event, VOID **Registration) {
    BOOT_SERVICE("RegisterProtocolNotify", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_NOTIFY, "RegisterProtocolNotify");
    return F.RegisterNotify(Guid, Event, Registration);
  }
  static EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, VOID *Key, UINTN *Size,
                                        EFI_HANDLE *Buffer) {
    BOOT_SERVICE("LocateHandle", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_NOTIFY, "LocateHandle");
    return F.DoLocateHandle(Type, Guid, Key, Size, Buffer);
  }
  static EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *Guid, EFI_DEVICE_PATH_PROTOCOL **Path,
                                            EFI_HANDLE *Device) {
    BOOT_SERVICE("LocateDevicePath", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_NOTIFY, "LocateDevicePath");
    return F.DoLocateDevicePath(Guid, Path, Device);
  }
  static EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
    BOOT_SERVICE("InstallConfigurationTable", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_NOTIFY, "InstallConfigurationTable");
    return F.DoInstallConfigurationTable(Guid, Table);
  }

  // Images.
  static EFI_STATUS EFIAPI LoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path,
                                     VOID *Source, UINTN SourceSize, EFI_HANDLE *ImageHandle) {
    BOOT_SERVICE("LoadImage", EFI_UNSUPPORTED);
    // Loading, starting, exiting and unloading images are held to TPL_CALLBACK, one step stricter
    // than the TPL_NOTIFY limit on memory and protocol services. The driver connection services
    // share this tighter limit.
    F.CheckTplAtMost(TPL_CALLBACK, "LoadImage");
    // BootPolicy is not forwarded, so it has no influence on how the image is found or loaded.
    return F.DoLoadImage(Parent, Path, Source, SourceSize, ImageHandle);
  }
  static EFI_STATUS EFIAPI StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
    BOOT_SERVICE("StartImage", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_CALLBACK, "StartImage");
    return F.DoStartImage(ImageHandle, ExitDataSize, ExitData);
  }
  static EFI_STATUS EFIAPI Exit(EFI_HANDLE ImageHandle, EFI_STATUS Status, UINTN DataSize, CHAR16 *Data) {
    BOOT_SERVICE("Exit", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_CALLBACK, "Exit");
    return F.DoExit(ImageHandle, Status, DataSize, Data);
  }
  static EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE ImageHandle) {
    BOOT_SERVICE("UnloadImage", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_CALLBACK, "UnloadImage");
    return F.DoUnloadImage(ImageHandle);
  }
  static EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE ImageHandle, UINTN Key) {
    // Key is the value a client got from GetMemoryMap; DoExitBootServices receives it unchanged
    // together with the image handle.
    BOOT_SERVICE("ExitBootServices", EFI_UNSUPPORTED);
    return F.DoExitBootServices(ImageHandle, Key);
  }

  // Miscellaneous.
  static EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *Count) {
    BOOT_SERVICE("GetNextMonotonicCount", EFI_UNSUPPORTED);
    // The null test comes before the counter is touched, so a rejected call uses up no value. A
    // good call returns the current count and then advances it: if Monotonic is 7, the caller gets
    // 7 and the next caller gets 8.
    if (Count == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Count = F.Monotonic++;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
    BOOT_SERVICE("Stall", EFI_UNSUPPORTED);
    // Ten ticks make a microsecond, so a tick is 100 ns and Stall(50) moves the firmware clock on
    // by 500 ticks. The cast comes first so that the multiplication is done in the Ticks type.
    F.AdvanceTicks(static_cast<Ticks>(Microseconds) * 10);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetWatchdogTimer(UINTN Timeout, UINT64 Code, UINTN DataSize, CHAR16 *Data) {
    BOOT_SERVICE("SetWatchdogTimer", EFI_UNSUPPORTED);
    // A zero Timeout passes with whatever code it brings, because it turns the watchdog off. For
    // example, code 0x10000 with 300 seconds is accepted, code 0xFFFF with 300 is refused, and
    // code 0 with timeout 0 is accepted.
    if (Code <= 0xFFFF && Timeout != 0) {
      return EFI_INVALID_PARAMETER;  // codes up to 0xFFFF are the firmware's own
    }
    // Only the timeout is kept. Code is used for the range test above, and the optional data is
    // not stored.
    F.WatchdogSeconds = Timeout;
    return EFI_SUCCESS;
  }

  // Driver model.
  static EFI_STATUS EFIAPI ConnectController(EFI_HANDLE Controller, EFI_HANDLE *DriverImages,
                                             EFI_DEVICE_PATH_PROTOCOL *Remaining, BOOLEAN Recursive) {
    BOOT_SERVICE("ConnectController", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_CALLBACK, "ConnectController");
    // BOOLEAN is a byte-sized integer in EFI, so comparing with FALSE makes every non-zero value
    // count as true.
    return F.Connect(Controller, DriverImages, Remaining, Recursive != FALSE);
  }
  static EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE Controller, EFI_HANDLE DriverImage, EFI_HANDLE Child) {
    BOOT_SERVICE("DisconnectController", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_CALLBACK, "DisconnectController");
    return F.Disconnect(Controller, DriverImage, Child);
  }
  static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID **Interface,
                                        EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes) {
    BOOT_SERVICE("OpenProtocol", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_NOTIFY, "OpenProtocol");
    return F.Open(Handle, Guid, Interface, Agent, Controller, Attributes);
  }
  static EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, EFI_HANDLE Agent,
                                         EFI_HANDLE Controller) {
    BOOT_SERVICE("CloseProtocol", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_NOTIFY, "CloseProtocol");
    return F.Close(Handle, Guid, Agent, Controller);
  }
  static EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID *Guid,
                                                   EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **Buffer, UINTN *Count) {
    BOOT_SERVICE("OpenProtocolInformation", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_NOTIFY, "OpenProtocolInformation");
    return F.OpenInfo(Handle, Guid, Buffer, Count);
  }
  static EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***Buffer, UINTN *Count) {
    BOOT_SERVICE("ProtocolsPerHandle", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_NOTIFY, "ProtocolsPerHandle");
    return F.PerHandle(Handle, Buffer, Count);
  }
  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, VOID *Key,
                                              UINTN *Count, EFI_HANDLE **Buffer) {
    BOOT_SERVICE("LocateHandleBuffer", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_NOTIFY, "LocateHandleBuffer");
    return F.DoLocateHandleBuffer(Type, Guid, Key, Count, Buffer);
  }
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Guid, VOID *Registration, VOID **Interface) {
    BOOT_SERVICE("LocateProtocol", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_NOTIFY, "LocateProtocol");
    return F.DoLocateProtocol(Guid, Registration, Interface);
  }
  // Collects GUID and interface pairs up to a null GUID. The terminator is tested before an
  // interface is read, so a single null ends the list and nothing past it is fetched. A null
  // interface is kept as a normal value. After this call the caller may only pass its va_list to
  // va_end, because the arguments have been consumed.
  static EFI_STATUS ReadPairs(va_list Args, std::vector<std::pair<const EFI_GUID *, VOID *>> &List) {
    for (;;) {
      const EFI_GUID *Guid = va_arg(Args, const EFI_GUID *);
      if (Guid == nullptr) {
        return EFI_SUCCESS;
      }
      VOID *Interface = va_arg(Args, VOID *);
      List.emplace_back(Guid, Interface);
      // Exactly 4096 pairs still pass if the terminator follows; the 4097th pair ends the walk
      // with an error. The cap bounds how far a missing terminator can make the loop run through
      // unrelated arguments.
      if (List.size() > 4096) {
        return EFI_INVALID_PARAMETER;  // an unterminated list
      }
    }
  }
  static EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
    BOOT_SERVICE("InstallMultipleProtocolInterfaces", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_NOTIFY, "InstallMultipleProtocolInterfaces");
    std::vector<std::pair<const EFI_GUID *, VOID *>> List;
    va_list Args;
    va_start(Args, Handle);
    // The whole list is read before anything is installed, so an overlong list is refused without
    // touching the handle database.
    EFI_STATUS Status = ReadPairs(Args, List);
    va_end(Args);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    return F.InstallMultiple(Handle, List);
  }
  static EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
    BOOT_SERVICE("UninstallMultipleProtocolInterfaces", EFI_UNSUPPORTED);
    F.CheckTplAtMost(TPL_NOTIFY, "UninstallMultipleProtocolInterfaces");
    std::vector<std::pair<const EFI_GUID *, VOID *>> List;
    va_list Args;
    va_start(Args, Handle);
    EFI_STATUS Status = ReadPairs(Args, List);
    va_end(Args);
    // As with the install variant, a list that cannot be read in full removes nothing.
    if (EFI_ERROR(Status)) {
      return Status;
    }
    return F.UninstallMultiple(Handle, List);
  }

  static EFI_STATUS EFIAPI CalculateCrc32(VOID *Data, UINTN Size, UINT32 *Crc) {
    BOOT_SERVICE("CalculateCrc32", EFI_UNSUPPORTED);
    // An empty range is an error for this service, although Crc32 itself would return 0 for it.
    if (Data == nullptr || Size == 0 || Crc == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Crc = Crc32(Data, Size);
    return EFI_SUCCESS;
  }
  static VOID EFIAPI CopyMem(VOID *Destination, VOID *Source, UINTN Length) {
    BOOT_SERVICE("CopyMem", );
    // The length is tested first because memmove must not be given null pointers even for zero
    // bytes. memmove rather than memcpy is needed since the two ranges may overlap.
    if (Length != 0) {
      std::memmove(Destination, Source, Length);
    }
  }
  static VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
    BOOT_SERVICE("SetMem", );
    if (Size != 0) {
      // EFI orders the arguments as buffer, size, value while memset wants the value second, so
      // the last two are swapped on purpose.
      std::memset(Buffer, Value, Size);
    }
  }

  // Runtime services.
  static EFI_STATUS EFIAPI GetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Caps) {
    // From here on the services do not use BOOT_SERVICE. They stay callable after boot services
    // have ended, and they leave ServiceCaller as the last boot service set it.
    return Firmware::Active().DoGetTime(Time, Caps);
  }
  static EFI_STATUS EFIAPI SetTime(EFI_TIME *Time) { return Firmware::Active().DoSetTime(Time); }
  static EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) {
    // Services without an implementation fill their slot with a real function, so a client that
    // calls one gets EFI_UNSUPPORTED instead of jumping through a null pointer, and the firmware
    // is told which service was wanted.
    Firmware::Active().Unimplemented("GetWakeupTime");
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME *) {
    Firmware::Active().Unimplemented("SetWakeupTime");
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) {
    Firmware::Active().Unimplemented("SetVirtualAddressMap");
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID **) {
    Firmware::Active().Unimplemented("ConvertPointer");
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size,
                                       VOID *Data) {
    return Firmware::Active().DoGetVariable(Name, Guid, Attributes, Size, Data);
  }
  static EFI_STATUS EFIAPI GetNextVariableName(UINTN *Size, CHAR16 *Name, EFI_GUID *Guid) {
    return Firmware::Active().DoGetNextVariableName(Size, Name, Guid);
  }
  static EFI_STATUS EFIAPI SetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN Size,
                                       const VOID *Data) {
    return Firmware::Active().DoSetVariable(Name, Guid, Attributes, Size, Data);
  }
  static EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *High) {
    if (High == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Firmware &F = Firmware::Active();
    // Steps the upper half and clears the lower half of the counter that GetNextMonotonicCount
    // also uses. From 0x100000005 the shift gives 1, adding one gives 2, and the counter becomes
    // 0x200000000, so High is 2. Later counts are therefore larger than those handed out before.
    F.Monotonic = ((F.Monotonic >> 32) + 1) << 32;
    *High = static_cast<UINT32>(F.Monotonic >> 32);
    return EFI_SUCCESS;
  }
  static VOID EFIAPI ResetSystem(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, VOID *Data) {
    Firmware &F = Firmware::Active();
    // The request is logged before control leaves, because no statement after the jump below would
    // run. The reset data is copied by bytes, so the record does not depend on the caller's buffer
    // staying alive.
    ResetRecord Record{Type, Status, {}};
    if (Data != nullptr && DataSize != 0) {
      const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
      Record.Data.assign(Bytes, Bytes + DataSize);
    }
    F.ResetLog.push_back(std::move(Record));
    // A board does not come back from here: leave the outermost image.
    if (!F.Running.empty()) {
      // Running is ordered from the outermost image inwards, so the front entry is the one whose
      // start began the whole chain. Jumping there abandons every nested image in one step. With
      // no image running, the function just returns after logging.
      Firmware::Image *Outer = F.Running.front();
      // The exit fields have to be set before the jump, as they are what the outer image's start
      // can read once it regains control. There is no exit data, hence the zero size and null
      // pointer.
      Outer->ExitStatus = EFI_ABORTED;
      Outer->ExitDataSize = 0;
      Outer->ExitData = nullptr;
      std::longjmp(*Outer->ExitJump, 1);
    }
  }
  static EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) {
    Firmware::Active().Unimplemented("UpdateCapsule");
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
    Firmware::Active().Unimplemented("QueryCapsuleCapabilities");
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64 *Max, UINT64 *Remaining, UINT64 *MaxVar) {
    return Firmware::Active().DoQueryVariableInfo(Attributes, Max, Remaining, MaxVar);
  }

  // Writes the tables in place inside F. The system table stores pointers to F's own Bs and Rt, so
  // F must stay at the same address for as long as clients hold the tables.
  static void Fill(Firmware &F) {
    EFI_BOOT_SERVICES &B = F.Bs;
    B.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
    B.Hdr.Revision = EFI_SPECIFICATION_VERSION;
    B.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
    B.RaiseTPL = RaiseTPL;
    B.RestoreTPL = RestoreTPL;
    B.AllocatePages = AllocatePages;
    B.FreePages = FreePages;
    B.GetMemoryMap = GetMemoryMap;
    B.AllocatePool = AllocatePool;
    B.FreePool = FreePool;
    B.CreateEvent = CreateEvent;
    B.SetTimer = SetTimer;
    B.WaitForEvent = WaitForEvent;
    B.SignalEvent = SignalEvent;
    B.CloseEvent = CloseEvent;
    B.CheckEvent = CheckEvent;
    B.InstallProtocolInterface = InstallProtocolInterface;
    B.ReinstallProtocolInterface = ReinstallProtocolInterface;
    B.UninstallProtocolInterface = UninstallProtocolInterface;
    B.HandleProtocol = HandleProtocol;
    // This slot has no service behind it but still takes part in the table layout and its
    // checksum, so it gets a fixed value.
    B.Reserved = nullptr;
    B.RegisterProtocolNotify = RegisterProtocolNotify;
    B.LocateHandle = LocateHandle;
    B.LocateDevicePath = LocateDevicePath;
    B.InstallConfigurationTable = InstallConfigurationTable;
    B.LoadImage = LoadImage;
    B.StartImage = StartImage;
    B.Exit = Exit;
    B.UnloadImage = UnloadImage;
    B.ExitBootServices = ExitBootServices;
    B.GetNextMonotonicCount = GetNextMonotonicCount;
    B.Stall = Stall;
    B.SetWatchdogTimer = SetWatchdogTimer;
    B.ConnectController = ConnectController;
    B.DisconnectController = DisconnectController;
    B.OpenProtocol = OpenProtocol;
    B.CloseProtocol = CloseProtocol;
    B.OpenProtocolInformation = OpenProtocolInformation;
    B.ProtocolsPerHandle = ProtocolsPerHandle;
    B.LocateHandleBuffer = LocateHandleBuffer;
    B.LocateProtocol = LocateProtocol;
    B.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
    B.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
    B.CalculateCrc32 = CalculateCrc32;
    B.CopyMem = CopyMem;
    B.SetMem = SetMem;
    B.CreateEventEx = CreateEventEx;
    // The CRC covers the whole table including its own field, which must be zero during the
    // calculation. Every slot has to be set by now; a pointer assigned later would no longer
    // match.
    B.Hdr.CRC32 = 0;
    B.Hdr.CRC32 = Crc32(&B, sizeof(B));

    EFI_RUNTIME_SERVICES &R = F.Rt;
    R.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
    R.Hdr.Revision = EFI_SPECIFICATION_VERSION;
    R.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
    R.GetTime = GetTime;
    R.SetTime = SetTime;
    R.GetWakeupTime = GetWakeupTime;
    R.SetWakeupTime = SetWakeupTime;
    R.SetVirtualAddressMap = SetVirtualAddressMap;
    R.ConvertPointer = ConvertPointer;
    R.GetVariable = GetVariable;
    R.GetNextVariableName = GetNextVariableName;
    R.SetVariable = SetVariable;
    R.GetNextHighMonotonicCount = GetNextHighMonotonicCount;
    R.ResetSystem = ResetSystem;
    R.UpdateCapsule = UpdateCapsule;
    R.QueryCapsuleCapabilities = QueryCapsuleCapabilities;
    R.QueryVariableInfo = QueryVariableInfo;
    // Same rule as for the boot table: zero the field first, then sum the finished table.
    R.Hdr.CRC32 = 0;
    R.Hdr.CRC32 = Crc32(&R, sizeof(R));

    EFI_SYSTEM_TABLE &S = F.St;
    S.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    S.Hdr.Revision = EFI_SPECIFICATION_VERSION;
    S.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
    // The vendor string is not copied. VendorName must keep its buffer unchanged in place while
    // the system table is in use.
    S.FirmwareVendor = F.VendorName.data();
    S.FirmwareRevision = 0x00010000;
    S.RuntimeServices = &F.Rt;
    S.BootServices = &F.Bs;
  }
};

// Gives the rest of the program a way to fill the tables without seeing struct Services, which is
// defined only in this source file.
void FillServiceTables(Firmware &F) { Services::Fill(F); }

}  // namespace hostfw
