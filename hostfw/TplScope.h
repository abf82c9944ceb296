// Raises to a TPL for the life of a scope, for the simulated services. A
// raise below the current level is reported by the firmware as an inversion.
#pragma once

#include "uefi/SystemTable.h"

namespace hostfw {

class TplScope {
 public:
  TplScope(EFI_BOOT_SERVICES *Bs, EFI_TPL Level) : Bs(Bs), Old(Bs->RaiseTPL(Level)) {}
  ~TplScope() { Bs->RestoreTPL(Old); }
  TplScope(const TplScope &) = delete;
  TplScope &operator=(const TplScope &) = delete;

 private:
  EFI_BOOT_SERVICES *Bs;
  EFI_TPL Old;
};

}  // namespace hostfw
