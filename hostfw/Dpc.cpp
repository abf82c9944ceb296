// The deferred procedure call service: procedures queued at a TPL and run
// by the next dispatch at or above the caller's level.
#include "hostfw/Dpc.h"

#include "hostfw/Firmware.h"
#include "uefi/Dpc.h"

namespace hostfw {

struct DpcOps {
  static EFI_STATUS EFIAPI QueueDpc(EFI_DPC_PROTOCOL *, EFI_TPL DpcTpl, EFI_DPC_PROCEDURE Procedure, VOID *Context) {
    Firmware &F = Firmware::Active();
    if (!F.EnterBootService("QueueDpc")) {
      return EFI_UNSUPPORTED;
    }
    return F.DpcQueue(DpcTpl, Procedure, Context);
  }
  static EFI_STATUS EFIAPI DispatchDpc(EFI_DPC_PROTOCOL *) {
    Firmware &F = Firmware::Active();
    if (!F.EnterBootService("DispatchDpc")) {
      return EFI_UNSUPPORTED;
    }
    return F.DpcDispatch();
  }
};

void FirmwareDpc::InitDpc() {
  auto Protocol = std::make_shared<EFI_DPC_PROTOCOL>();
  Protocol->QueueDpc = DpcOps::QueueDpc;
  Protocol->DispatchDpc = DpcOps::DispatchDpc;
  DpcInterface = Protocol;
  EFI_HANDLE Handle = nullptr;
  (void)Install(&Handle, &kDpcProtocolGuid, Protocol.get(), false);
}

EFI_STATUS FirmwareDpc::DpcQueue(EFI_TPL DpcTpl, VOID (*Procedure)(VOID *), VOID *Context) {
  if (DpcTpl < TPL_APPLICATION || DpcTpl > TPL_HIGH_LEVEL || Procedure == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!CountAllocation()) {
    return EFI_OUT_OF_RESOURCES;
  }
  DpcQueues[DpcTpl].push_back(DpcEntry{Procedure, Context});
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareDpc::DpcDispatch() {
  bool Ran = false;
  for (;;) {
    // Highest level first, in queue order within a level; procedures
    // queued below the caller's level wait for a dispatch from there.
    auto It = DpcQueues.rbegin();
    while (It != DpcQueues.rend() && It->second.empty()) {
      ++It;
    }
    if (It == DpcQueues.rend() || It->first < Tpl) {
      break;
    }
    EFI_TPL Level = It->first;
    DpcEntry Entry = It->second.front();
    It->second.pop_front();
    EFI_TPL Old = Raise(Level);
    Entry.Procedure(Entry.Context);
    Restore(Old);
    Ran = true;
  }
  return Ran ? EFI_SUCCESS : EFI_NOT_READY;
}

size_t FirmwareDpc::QueuedDpcs() const {
  size_t Count = 0;
  for (const auto &Queue : DpcQueues) {
    Count += Queue.second.size();
  }
  return Count;
}

}  // namespace hostfw
