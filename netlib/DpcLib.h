// Deferred procedure calls through the platform's DPC service. Link events
// notify at TPL_NOTIFY and only queue a procedure; the procedure runs at its
// own level when the service dispatches.
#pragma once

#include "uefi/Base.h"
#include "uefi/Dpc.h"

typedef VOID(EFIAPI *NetDeferredProcedure)(VOID *Context);

// The state of this image's deferred calls. Read inline by QueueDeferred
// and RunDeferred, which the datapath calls for every frame.
struct DeferredCalls {
  // Set by DpcLibInitialize at driver entry; the service lives as long as
  // the firmware does.
  static EFI_DPC_PROTOCOL *Service;
  // DeferredProcedureScopes held now, nested.
  static UINT32 Depth;
};

// Locates the DPC service; the driver's entry calls it before anything is
// queued. EFI_NOT_FOUND when the platform has none.
[[nodiscard]] EFI_STATUS DpcLibInitialize();

// Queues Procedure(Context) to run once at Tpl, no later than the next
// RunDeferred. EFI_NOT_READY before DpcLibInitialize succeeded.
[[nodiscard]] inline EFI_STATUS QueueDeferred(EFI_TPL Tpl, NetDeferredProcedure Procedure, VOID *Context) {
  if (Procedure == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_DPC_PROTOCOL *Service = DeferredCalls::Service;
  if (Service == nullptr) {
    return EFI_NOT_READY;
  }
  return Service->QueueDpc(Service, Tpl, Procedure, Context);
}

// Runs the queued procedures, unless called from a procedure that holds
// DeferredProcedureScope: the dispatch running that one runs them.
inline VOID RunDeferred() {
  EFI_DPC_PROTOCOL *Service = DeferredCalls::Service;
  if (Service != nullptr && DeferredCalls::Depth == 0) {
    (void)Service->DispatchDpc(Service);
  }
}

// Held by a deferred procedure, or a part of one, while it runs, so that
// the RunDeferred calls made inside it (one per completion it hands on)
// return at once: the dispatch that runs the procedure goes on to run
// whatever is queued meanwhile at its level or above. Only for code that a
// dispatch runs, or whose caller runs RunDeferred right after it.
class DeferredProcedureScope {
 public:
  DeferredProcedureScope() { DeferredCalls::Depth++; }
  ~DeferredProcedureScope() { DeferredCalls::Depth--; }
  DeferredProcedureScope(const DeferredProcedureScope &) = delete;
  DeferredProcedureScope &operator=(const DeferredProcedureScope &) = delete;
};
