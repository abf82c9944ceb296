// Deferred procedure calls through the platform's DPC service. Link events
// notify at TPL_NOTIFY and only queue a procedure; the procedure runs at its
// own level when the service dispatches.
#pragma once

#include "uefi/Base.h"

typedef VOID(EFIAPI *NetDeferredProcedure)(VOID *Context);

// Locates the DPC service; the driver's entry calls it before anything is
// queued. EFI_NOT_FOUND when the platform has none.
[[nodiscard]] EFI_STATUS DpcLibInitialize();

// Queues Procedure(Context) to run once at Tpl, no later than the next
// RunDeferred. EFI_NOT_READY before DpcLibInitialize succeeded.
[[nodiscard]] EFI_STATUS QueueDeferred(EFI_TPL Tpl, NetDeferredProcedure Procedure, VOID *Context);

// Runs the queued procedures, unless called from a procedure that holds
// DeferredProcedureScope: the dispatch running that one runs them.
VOID RunDeferred();

// Held by a deferred procedure, or a part of one, while it runs, so that
// the RunDeferred calls made inside it (one per completion it hands on)
// return at once: the dispatch that runs the procedure goes on to run
// whatever is queued meanwhile at its level or above. Only for code that a
// dispatch runs, or whose caller runs RunDeferred right after it.
class DeferredProcedureScope {
 public:
  DeferredProcedureScope() { Depth++; }
  ~DeferredProcedureScope() { Depth--; }
  DeferredProcedureScope(const DeferredProcedureScope &) = delete;
  DeferredProcedureScope &operator=(const DeferredProcedureScope &) = delete;

  // Scopes held now, nested; RunDeferred reads it.
  static UINT32 Depth;
};
