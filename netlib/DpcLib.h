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

// Runs the queued procedures.
VOID RunDeferred();
