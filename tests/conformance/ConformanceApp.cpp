// Entry of the conformance application: every area in a fixed order, then
// "RAVO-CONF end". Each area cleans up what it made.
#include "runtime/Globals.h"
#include "tests/conformance/Conformance.h"

EFI_STATUS EFIAPI ConformanceEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RuntimeInitialize(SystemTable);
  conformance::App Self{ImageHandle, nullptr};
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Self.Loaded));
  if (EFI_ERROR(Status)) {
    conformance::Observe("app.loaded-image", "%a", conformance::StatusName(Status));
    return Status;
  }
  // A slow area must not end the run on a firmware with a watchdog.
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);
  conformance::Observe("app.start", "TPL %u", static_cast<unsigned>(conformance::CurrentTpl()));
  conformance::CheckTpl();
  conformance::CheckEvents();
  conformance::CheckTimers();
  conformance::CheckProtocolDatabase();
  conformance::CheckOpenProtocol(Self);
  conformance::CheckDriverModel(Self);
  conformance::CheckMemory(Self);
  conformance::CheckVariables();
  conformance::CheckTimeAndCounters();
  conformance::CheckConfigurationTables();
  conformance::CheckDevicePaths(Self);
  conformance::CheckNetwork();
  conformance::Observe("app.end", "TPL %u", static_cast<unsigned>(conformance::CurrentTpl()));
  return EFI_SUCCESS;
}
