// The deferred procedure call service: procedures queued at a TPL run
// when someone dispatches the queue at that TPL or below it.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gEfiDpcProtocolGuid = {
    0x480F8AE9, 0x0C46, 0x4AA9, {0xBC, 0x89, 0xDB, 0x9F, 0xBA, 0x61, 0x98, 0x06}};

typedef VOID(EFIAPI *EFI_DPC_PROCEDURE)(IN VOID *DpcContext);

struct EFI_DPC_PROTOCOL {
  // DpcTpl must lie between TPL_APPLICATION and TPL_HIGH_LEVEL; the
  // procedure runs at that TPL.
  EFI_STATUS(EFIAPI *QueueDpc)
  (IN EFI_DPC_PROTOCOL *This, IN EFI_TPL DpcTpl, IN EFI_DPC_PROCEDURE DpcProcedure,
   IN VOID *DpcContext OPTIONAL);
  // Runs every procedure queued at the caller's TPL or below; EFI_NOT_READY
  // when none ran.
  EFI_STATUS(EFIAPI *DispatchDpc)(IN EFI_DPC_PROTOCOL *This);
};
static_assert(sizeof(EFI_DPC_PROTOCOL) == 16);
