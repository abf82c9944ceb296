// Raising the task priority level for the life of a scope, and the check
// that a caller runs at the level a function needs.
#pragma once

#include "runtime/Debug.h"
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

// On entry to a function that needs the caller at Level or above (one named
// ...Locked), the simulator's debug builds check that it is; the images and
// release builds compile the check away. Nothing is pending above the
// caller's level, so the restore runs no notification.
#if RAVO_DEBUG_LOG && !defined(NDEBUG)
inline EFI_TPL CallerTpl() {
  EFI_TPL Level = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Level);
  return Level;
}
#define ASSERT_TPL_AT_LEAST(Level) ASSERT(CallerTpl() >= (Level))
#else
#define ASSERT_TPL_AT_LEAST(Level) ((void)0)
#endif
