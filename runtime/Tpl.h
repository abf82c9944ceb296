// Raising the task priority level for the life of a scope, and the check
// that a caller runs at the level a function needs.
#pragma once

#include "runtime/Debug.h"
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
