#include "netlib/DpcLib.h"

#include "runtime/Globals.h"
#include "uefi/Dpc.h"

// Set by DpcLibInitialize at driver entry; the service lives as long as the
// firmware does.
constinit static EFI_DPC_PROTOCOL *mDpc = nullptr;

EFI_STATUS DpcLibInitialize() {
  EFI_DPC_PROTOCOL *Dpc = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Dpc));
  if (EFI_ERROR(Status) || Dpc == nullptr) {
    mDpc = nullptr;
    return EFI_NOT_FOUND;
  }
  mDpc = Dpc;
  return EFI_SUCCESS;
}

EFI_STATUS QueueDeferred(EFI_TPL Tpl, NetDeferredProcedure Procedure, VOID *Context) {
  if (Procedure == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (mDpc == nullptr) {
    return EFI_NOT_READY;
  }
  return mDpc->QueueDpc(mDpc, Tpl, Procedure, Context);
}

constinit UINT32 DeferredProcedureScope::Depth = 0;

VOID RunDeferred() {
  if (mDpc != nullptr && DeferredProcedureScope::Depth == 0) {
    (void)mDpc->DispatchDpc(mDpc);
  }
}
