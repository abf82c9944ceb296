// Power-on and power-off of the simulated board, failure reporting, time,
// monotonic count and configuration tables.
#include <sanitizer/asan_interface.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostfw/Internal.h"
#include "runtime/Globals.h"

namespace hostfw {

namespace {

Firmware *gActive = nullptr;

bool IsLeap(unsigned Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

unsigned DaysInMonth(unsigned Year, unsigned Month) {
  static const unsigned Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return Month == 2 && IsLeap(Year) ? 29 : Days[Month - 1];
}

// Days since 1900-01-01 and back.
int64_t DaysFromCivil(unsigned Year, unsigned Month, unsigned Day) {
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

std::string GuidText(const EFI_GUID &G) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

std::string StatusText(EFI_STATUS Status) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "0x%" PRIx64, static_cast<uint64_t>(Status));
  return Text;
}

Firmware::Firmware(const Options &Options) : Opts(Options) {
  if (gActive != nullptr) {
    std::fprintf(stderr, "hostfw: a second firmware was powered on while one is active\n");
    std::abort();
  }
  gActive = this;
  OnFailure = [](const std::string &Message) {
    std::fprintf(stderr, "hostfw failure: %s\n", Message.c_str());
    std::abort();
  };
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
  Ledger.ForEach([](const PoolLedger::Record &R) {
    ASAN_UNPOISON_MEMORY_REGION(R.Block, R.Size);
    std::free(R.Block);
  });
  if (Mapping != nullptr) {
    UnmapSimulatedMemory(Mapping, Opts.MemorySize);
  }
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

void Firmware::Fail(const std::string &Message) {
  Failures++;
  OnFailure(Message);
}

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

void Firmware::CheckTplAtMost(EFI_TPL Max, const char *Name) {
  if (Tpl > Max) {
    Fail(std::string(Name) + " called at TPL " + std::to_string(Tpl) + ", above its limit " + std::to_string(Max));
  }
}

void Firmware::Unimplemented(const char *Name) {
  Fail(std::string("service ") + Name + " is not simulated");
}

void Firmware::UpdateTableCrc() {
  St.NumberOfTableEntries = ConfigTables.size();
  St.ConfigurationTable = ConfigTables.empty() ? nullptr : ConfigTables.data();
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
  if (Table == nullptr) {
    if (Index == ConfigTables.size()) {
      return EFI_NOT_FOUND;
    }
    ConfigTables.erase(ConfigTables.begin() + static_cast<ptrdiff_t>(Index));
  } else if (Index == ConfigTables.size()) {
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
  uint64_t Nanos = static_cast<uint64_t>(BaseTime.Nanosecond) + (Elapsed % kTicksPerSecond) * 100;
  uint64_t Seconds = BaseTime.Hour * 3600ull + BaseTime.Minute * 60ull + BaseTime.Second + Elapsed / kTicksPerSecond +
                     Nanos / 1000000000ull;
  Nanos %= 1000000000ull;
  int64_t Days = DaysFromCivil(BaseTime.Year, BaseTime.Month, BaseTime.Day) + static_cast<int64_t>(Seconds / 86400);
  Seconds %= 86400;
  unsigned Year = 1900;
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
  BaseTimeTicks = Now();
  return EFI_SUCCESS;
}

void Firmware::SetTime(const EFI_TIME &Time) {
  if (EFI_ERROR(DoSetTime(&Time))) {
    Fail("SetTime with an invalid time");
  }
}

}  // namespace hostfw
