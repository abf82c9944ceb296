// The DXE services table with a scripted driver dispatcher: Dispatch runs
// the test's hook (which may install new drivers) and returns its status;
// without a hook it reports EFI_NOT_FOUND (nothing to dispatch). The other
// members answer EFI_UNSUPPORTED. One table per firmware at a time.
#pragma once

#include <functional>
#include <memory>

#include "hostfw/Firmware.h"
#include "uefi/DxeServices.h"

namespace hostfw::storage {

class DxeServicesTable {
 public:
  using DispatchHook = std::function<EFI_STATUS()>;

  // Publishes the table as a configuration table; null after a firmware
  // failure report.
  static std::unique_ptr<DxeServicesTable> Create(Firmware &Fw, DispatchHook Hook = nullptr);
  ~DxeServicesTable();  // removes the configuration table
  DxeServicesTable(const DxeServicesTable &) = delete;
  DxeServicesTable &operator=(const DxeServicesTable &) = delete;

  void SetDispatchHook(DispatchHook Hook) { OnDispatch = std::move(Hook); }
  size_t DispatchCalls() const { return Calls; }
  DXE_SERVICES *Table() { return &Services; }

 private:
  explicit DxeServicesTable(Firmware &Fw) : Fw(Fw) {}
  static EFI_STATUS EFIAPI Dispatch();

  DXE_SERVICES Services{};
  Firmware &Fw;
  DispatchHook OnDispatch;
  size_t Calls = 0;
};

}  // namespace hostfw::storage
