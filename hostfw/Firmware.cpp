// Power-on and power-off of the simulated board, service entry, the
// services that reach into several layers (ExitBootServices, WaitForEvent,
// CloseEvent), the time of day and the configuration tables.
#include "hostfw/Firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostfw/Services.h"
#include "runtime/Globals.h"

namespace hostfw {

namespace {

// Keeps the single powered-on board and the parts of it that need no subsystem of their own. The
// constructor claims gActive, fills the service tables and publishes the system table, and the
// destructor clears the global pointers so another board can be built. Failures pass through Fail,
// which counts them and calls a replaceable handler. Wall time is not stored as a running clock:
// DoSetTime records a base date with the tick count at that moment, and DoGetTime adds the ticks
// elapsed since.
Firmware *gActive = nullptr;

bool IsLeap(unsigned Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

// Month must be 1 to 12, since it indexes the table unchecked; DoSetTime tests it before calling.
unsigned DaysInMonth(unsigned Year, unsigned Month) {
  static const unsigned Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return Month == 2 && IsLeap(Year) ? 29 : Days[Month - 1];
}

// Days since 1900-01-01 and back.
int64_t DaysFromCivil(unsigned Year, unsigned Month, unsigned Day) {
  // Counts from zero, so 1900-01-01 gives 0 and 1900-03-01 gives 31 + 28 + 1 - 1 = 59, as 1900 is
  // not a leap year.
  int64_t Days = 0;
  for (unsigned Y = 1900; Y < Year; Y++) {
    Days += IsLeap(Y) ? 366 : 365;
  }
  for (unsigned M = 1; M < Month; M++) {
    Days += DaysInMonth(Year, M);
  }
  return Days + Day - 1;
}

}  // namespace

Firmware::Firmware(const Options &Options) : FirmwareDpc(Options) {
  if (gActive != nullptr) {
    std::fprintf(stderr, "hostfw: a second firmware was powered on while one is active\n");
    std::abort();
  }
  gActive = this;
  RealTimeMode = Opts.RealTime;
  if (const char *Depth = std::getenv("HOSTFW_BACKTRACE"); Depth != nullptr && *Depth != '\0') {
    Opts.BacktraceDepth = (unsigned)std::strtoul(Depth, nullptr, 10);
  }
  RealBase = std::chrono::steady_clock::now();
  BaseTime = EFI_TIME{2024, 1, 1, 0, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
  FillServiceTables(*this);
  InitMemory();
  InitCoreImage();
  InitConsole();
  InitDpc();
  UpdateTableCrc();
  if (!Opts.VariableFile.empty()) {
    LoadVariables(Opts.VariableFile);
  }
  // Sweeps count from the first call product code makes.
  AllocAttempts = 0;
  RuntimeInitialize(&St);
}

Firmware::~Firmware() {
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  gActive = nullptr;
}

Firmware &Firmware::Active() {
  if (gActive == nullptr) {
    std::fprintf(stderr, "hostfw: a firmware service was called with no firmware powered on\n");
    std::abort();
  }
  return *gActive;
}

bool Firmware::HasActive() { return gActive != nullptr; }

bool Firmware::EnterBootService(const char *Name) {
  if (Exited) {
    Fail(std::string("boot service ") + Name + " called after ExitBootServices");
    return false;
  }
  // After the first call, even a failed one, the firmware may have shut
  // part of itself down: only the memory map and another try are allowed.
  if (ExitCalled && !Opts.ServicesAfterFailedExit && std::strcmp(Name, "GetMemoryMap") != 0 &&
      std::strcmp(Name, "ExitBootServices") != 0) {
    Fail(std::string("boot service ") + Name + " called after a failed ExitBootServices");
    return false;
  }
  if (RealTimeMode) {
    SyncRealTime();
  }
  return true;
}

void Firmware::UpdateTableCrc() {
  // Adding an entry can move the vector's storage, so the pointer and count are published again
  // after each change.
  St.NumberOfTableEntries = ConfigTables.size();
  St.ConfigurationTable = ConfigTables.empty() ? nullptr : ConfigTables.data();
  // The checksum field lies inside the range being summed and must be zero during the calculation.
  St.Hdr.CRC32 = 0;
  St.Hdr.CRC32 = HostCrc32(&St, sizeof(St));
}

EFI_STATUS Firmware::DoInstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  size_t Index = 0;
  while (Index < ConfigTables.size() && !SameGuid(ConfigTables[Index].VendorGuid, *Guid)) {
    Index++;
  }
  // A null Table means removal, so no stored entry has a null table and ConfigurationTable can
  // return null for "absent".
  if (Table == nullptr) {
    if (Index == ConfigTables.size()) {
      return EFI_NOT_FOUND;
    }
    ConfigTables.erase(ConfigTables.begin() + static_cast<ptrdiff_t>(Index));
  } else if (Index == ConfigTables.size()) {
    // Only a new entry counts as an allocation attempt. The test precedes push_back, so an
    // injected failure leaves the list unchanged.
    if (!CountAllocation()) {
      return EFI_OUT_OF_RESOURCES;
    }
    ConfigTables.push_back(EFI_CONFIGURATION_TABLE{*Guid, Table});
  } else {
    ConfigTables[Index].VendorTable = Table;
  }
  UpdateTableCrc();
  // Interested parties create an event in the table's GUID group.
  for (const auto &E : AllEvents) {
    if (!E->Closed && E->HasGroup && SameGuid(E->Group, *Guid)) {
      Signal(E.get());
      // Leaving right after Signal means the loop's iterators are not used again, even if
      // AllEvents grows during the call.
      break;
    }
  }
  return EFI_SUCCESS;
}

VOID *Firmware::ConfigurationTable(const EFI_GUID &Guid) const {
  for (const auto &Entry : ConfigTables) {
    if (SameGuid(Entry.VendorGuid, Guid)) {
      return Entry.VendorTable;
    }
  }
  return nullptr;
}

// Wall time: the time last set plus the virtual time since.
EFI_STATUS Firmware::DoGetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Caps) {
  if (Time == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Ticks Elapsed = Now() - BaseTimeTicks;
  // One tick is 100 ns. Both terms are below one second, so at most one second carries over: from
  // 2024-02-28 23:59:59.5, 5000000 ticks make 1000000000 ns, then 86400 seconds, then one more
  // day, giving February 29 at 00:00:00.
  uint64_t Nanos = static_cast<uint64_t>(BaseTime.Nanosecond) + (Elapsed % kTicksPerSecond) * 100;
  uint64_t Seconds = BaseTime.Hour * 3600ull + BaseTime.Minute * 60ull + BaseTime.Second + Elapsed / kTicksPerSecond +
                     Nanos / 1000000000ull;
  Nanos %= 1000000000ull;
  int64_t Days = DaysFromCivil(BaseTime.Year, BaseTime.Month, BaseTime.Day) + static_cast<int64_t>(Seconds / 86400);
  Seconds %= 86400;
  unsigned Year = 1900;
  // Whole years and then whole months are taken off; what remains is a zero-based day of the
  // month, hence the + 1 below.
  while (Days >= (IsLeap(Year) ? 366 : 365)) {
    Days -= IsLeap(Year) ? 366 : 365;
    Year++;
  }
  unsigned Month = 1;
  while (Days >= DaysInMonth(Year, Month)) {
    Days -= DaysInMonth(Year, Month);
    Month++;
  }
  *Time = BaseTime;
  // TimeZone and Daylight keep the values copied from BaseTime.
  Time->Year = static_cast<UINT16>(Year);
  Time->Month = static_cast<UINT8>(Month);
  Time->Day = static_cast<UINT8>(Days + 1);
  Time->Hour = static_cast<UINT8>(Seconds / 3600);
  Time->Minute = static_cast<UINT8>(Seconds / 60 % 60);
  Time->Second = static_cast<UINT8>(Seconds % 60);
  Time->Nanosecond = static_cast<UINT32>(Nanos);
  if (Caps != nullptr) {
    Caps->Resolution = 1;
    Caps->Accuracy = 50000000;
    Caps->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::DoSetTime(const EFI_TIME *Time) {
  // The order matters: year and month are checked before DaysInMonth uses them. Daylight may have
  // only its two lowest bits set.
  if (Time == nullptr || Time->Year < 1900 || Time->Year > 9999 || Time->Month < 1 || Time->Month > 12 ||
      Time->Day < 1 || Time->Day > DaysInMonth(Time->Year, Time->Month) || Time->Hour > 23 || Time->Minute > 59 ||
      Time->Second > 59 || Time->Nanosecond > 999999999 ||
      (Time->TimeZone != EFI_UNSPECIFIED_TIMEZONE && (Time->TimeZone < -1440 || Time->TimeZone > 1440)) ||
      (Time->Daylight & ~3) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  BaseTime = *Time;
  BaseTime.Pad1 = 0;
  BaseTime.Pad2 = 0;
  // Pairs the new base with the current tick count, so elapsed time restarts at zero.
  BaseTimeTicks = Now();
  return EFI_SUCCESS;
}

void Firmware::SetTime(const EFI_TIME &Time) {
  // A rejected time leaves the previous base in force.
  if (EFI_ERROR(DoSetTime(&Time))) {
    Fail("SetTime with an invalid time");
  }
}

// ---- Services that reach into several layers ----

EFI_STATUS Firmware::DoExitBootServices(EFI_HANDLE ImageHandle, UINTN Key) {
  // The first call signals the exit groups before it looks at the key, as
  // firmware may: their notifications may change the memory map, and the
  // caller's key is then stale, so that the caller must read the map and
  // try again. Later calls signal nothing.
  if (!ExitCalled) {
    for (const EFI_GUID *Group : {&kEventBeforeExitBootServicesGuid, &kEventExitBootServicesGuid}) {
      for (size_t Index = 0; Index < AllEvents.size(); Index++) {
        Event *E = AllEvents[Index].get();
        if (!E->Closed && E->HasGroup && SameGuid(E->Group, *Group)) {
          Signal(E);
          break;
        }
      }
    }
    ExitCalled = true;
  }
  if (Key != MapKeyValue) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto &E : AllEvents) {
    E->Armed = false;
  }
  Exited = true;
  St.ConsoleInHandle = nullptr;
  St.ConIn = nullptr;
  St.ConsoleOutHandle = nullptr;
  St.ConOut = nullptr;
  St.StandardErrorHandle = nullptr;
  St.StdErr = nullptr;
  St.BootServices = nullptr;
  UpdateTableCrc();
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::DoWait(UINTN Count, EFI_EVENT *Events, UINTN *Index) {
  if (Count == 0 || Events == nullptr || Index == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Tpl != TPL_APPLICATION) {
    return EFI_UNSUPPORTED;
  }
  Ticks Waited = 0;
  for (;;) {
    for (UINTN I = 0; I < Count; I++) {
      EFI_STATUS Status = DoCheck(Events[I]);
      if (Status != EFI_NOT_READY) {
        *Index = I;
        return Status;
      }
    }
    // Idle: move to the next timer, or poll in small steps when none is armed.
    Ticks Next = UINT64_MAX;
    for (Event *E : EventSet) {
      if (E->Armed) {
        Next = std::min(Next, E->Due);
      }
    }
    Ticks Step = Opts.TimerTick;
    if (Next != UINT64_MAX) {
      Step = Next > Clock ? Next - Clock : 0;
      Waited = 0;
    } else if (PollHooks.empty() && Keys.empty()) {
      Fail("WaitForEvent would wait forever: no timer armed and nothing polls");
      *Index = 0;
      return EFI_NOT_READY;
    } else {
      Waited += Step;
      if (Waited > Opts.WaitLimit) {
        Fail("WaitForEvent waited past the wait limit with no timer armed");
        *Index = 0;
        return EFI_NOT_READY;
      }
    }
    if (Keys.empty() || Keys.front().ReadyAt > Clock) {
      if (!Keys.empty()) {
        Step = std::min(Step, Keys.front().ReadyAt - Clock);
      }
      AdvanceTicks(Step);
    }
  }
}

EFI_STATUS Firmware::DoClose(EFI_EVENT Handle) {
  Event *E = FindEvent(Handle);
  if (E == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A queued notification of a closed event must never run.
  if (E->Queued) {
    auto &Queue = Pending[E->NotifyTpl];
    Queue.erase(std::remove(Queue.begin(), Queue.end(), E), Queue.end());
    E->Queued = false;
  }
  E->Armed = false;
  E->Closed = true;
  EventSet.erase(E);
  // Protocol notifications registered with this event end with it.
  for (auto &R : Registrations) {
    if (R->Live && R->Ev == E) {
      R->Live = false;
      R->Fresh.clear();
    }
  }
  return EFI_SUCCESS;
}

}  // namespace hostfw
