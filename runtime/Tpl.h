// Raises the task priority level for the life of a scope.
#pragma once

#include "runtime/Globals.h"

// A guard at a level the caller already runs at restores nothing: lowering
// to the same level changes nothing, and on some firmware (U-Boot) every
// RestoreTPL walks all events, which a nested guard on a datapath should
// not pay for.
class TplGuard {
 public:
  explicit TplGuard(EFI_TPL Level) : Level(Level), OldTpl(gBS->RaiseTPL(Level)) {}
  ~TplGuard() {
    if (OldTpl != Level) {
      gBS->RestoreTPL(OldTpl);
    }
  }
  TplGuard(const TplGuard &) = delete;
  TplGuard &operator=(const TplGuard &) = delete;

 private:
  EFI_TPL Level;
  EFI_TPL OldTpl;
};
