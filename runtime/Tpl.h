// Raises the task priority level for the life of a scope.
#pragma once

#include "runtime/Globals.h"

class TplGuard {
 public:
  explicit TplGuard(EFI_TPL Level) : OldTpl(gBS->RaiseTPL(Level)) {}
  ~TplGuard() { gBS->RestoreTPL(OldTpl); }
  TplGuard(const TplGuard &) = delete;
  TplGuard &operator=(const TplGuard &) = delete;

 private:
  EFI_TPL OldTpl;
};
