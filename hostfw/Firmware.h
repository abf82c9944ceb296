// The host firmware: UEFI boot and runtime services for product code that
// runs unchanged inside a Linux process. One Firmware object is one board
// after power-on; tests build a fresh one each (hostfw/Fixture.h).
//
// Everything is deterministic: time only moves when a test calls Advance()
// or product code calls Stall(), unless real-time mode is switched on.
// Misuse that a board would punish (boot services after ExitBootServices,
// double frees, TPL inversions, services that are not simulated) is
// reported through the failure handler, which the fixture turns into test
// failures.
//
// The board is the top of the layers FirmwareBase.h lists: it powers them
// on and off in order, and holds the services that span them, the time of
// day and the configuration tables.
#pragma once

#include <string>
#include <vector>

#include "hostfw/Dpc.h"

namespace hostfw {

struct ResetRecord {
  EFI_RESET_TYPE Type;
  EFI_STATUS Status;
  std::vector<uint8_t> Data;
};

class Firmware : public FirmwareDpc {
 public:
  explicit Firmware(const Options &Opts = Options());
  ~Firmware();

  // The firmware that owns the service tables right now.
  static Firmware &Active();
  static bool HasActive();

  // ---- Time, resets, configuration tables ----
  void SetTime(const EFI_TIME &Time);  // wall time now; it advances with virtual time
  const std::vector<ResetRecord> &Resets() const { return ResetLog; }
  VOID *ConfigurationTable(const EFI_GUID &Guid) const;
  UINTN WatchdogTimeout() const { return WatchdogSeconds; }

 private:
  friend struct Services;
  friend struct ConsoleOps;
  friend struct DpcOps;

  // Service entry: false (after a report) when boot services are gone.
  bool EnterBootService(const char *Name);

  // Services that reach into several layers.
  EFI_STATUS DoExitBootServices(EFI_HANDLE ImageHandle, UINTN Key);
  EFI_STATUS DoWait(UINTN Count, EFI_EVENT *Events, UINTN *Index);
  EFI_STATUS DoClose(EFI_EVENT Handle);

  EFI_STATUS DoGetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Caps);
  EFI_STATUS DoSetTime(const EFI_TIME *Time);
  EFI_STATUS DoInstallConfigurationTable(const EFI_GUID *Guid, VOID *Table);
  void UpdateTableCrc();

  bool ExitCalled = false;  // ExitBootServices was called, successfully or not
  std::vector<EFI_CONFIGURATION_TABLE> ConfigTables;
  EFI_TIME BaseTime{};
  Ticks BaseTimeTicks = 0;
  UINT64 Monotonic = 0;
  std::vector<ResetRecord> ResetLog;
  UINTN WatchdogSeconds = 0;
};

}  // namespace hostfw
