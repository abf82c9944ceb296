#include "netlib/DpcLib.h"

#include "runtime/Globals.h"

constinit EFI_DPC_PROTOCOL *DeferredCalls::Service = nullptr;
constinit UINT32 DeferredCalls::Depth = 0;

EFI_STATUS DpcLibInitialize() {
  EFI_DPC_PROTOCOL *Dpc = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Dpc));
  if (EFI_ERROR(Status) || Dpc == nullptr) {
    DeferredCalls::Service = nullptr;
    return EFI_NOT_FOUND;
  }
  DeferredCalls::Service = Dpc;
  return EFI_SUCCESS;
}
