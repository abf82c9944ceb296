// A scope in which the DPC service refuses queueings, as a platform short
// of memory would.
#pragma once

#include "uefi/Dpc.h"
#include "uefi/SystemTable.h"

// Makes the DPC service refuse the next Count queueings.
struct DpcRefusal {
  static inline EFI_STATUS(EFIAPI *Original)(EFI_DPC_PROTOCOL *, EFI_TPL, EFI_DPC_PROCEDURE, VOID *) = nullptr;
  static inline int Left = 0;
  static inline int Refused = 0;
  EFI_DPC_PROTOCOL *Dpc = nullptr;

  DpcRefusal(EFI_BOOT_SERVICES *Bs, int Count) {
    Left = Count;
    Refused = 0;
    if (Bs->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Dpc)) == EFI_SUCCESS) {
      Original = Dpc->QueueDpc;
      Dpc->QueueDpc = Queue;
    }
  }
  ~DpcRefusal() {
    if (Dpc != nullptr) {
      Dpc->QueueDpc = Original;
    }
  }
  static EFI_STATUS EFIAPI Queue(EFI_DPC_PROTOCOL *This, EFI_TPL Tpl, EFI_DPC_PROCEDURE Procedure, VOID *Context) {
    if (Left > 0) {
      Left--;
      Refused++;
      return EFI_OUT_OF_RESOURCES;
    }
    return Original(This, Tpl, Procedure, Context);
  }
};
