// The deferred procedure call service. Queues are touched only with
// interrupts masked, at TPL_HIGH_LEVEL or by masking them on the processor
// (which is what that level gives); a procedure runs at the level it was
// queued for. Entries come from a reserve, and from the pool when it is
// used up and the caller's level allows; they go back to the reserve after
// their procedure ran.
//
// U-Boot walks every event on each RestoreTPL, so queueing from the
// reserve changes no level, a dispatch with nothing queued raises nothing,
// and one whose last procedure ran at the caller's level returns from
// there.
#include "arch/aarch64/platform/PlatformSupport.h"
#include "runtime/Globals.h"
#include "runtime/List.h"
#include "runtime/Pool.h"

namespace {

struct DpcEntry {
  LIST_ENTRY Link;
  EFI_DPC_PROCEDURE Procedure;
  VOID *Context;
};

constexpr UINTN kReserveEntries = 32;

constinit LIST_ENTRY gQueues[TPL_HIGH_LEVEL + 1] = {};
constinit LIST_ENTRY gFreeEntries = {};
constinit bool gReady = false;
// Entries on the queues. Read without raising: an entry queued just after
// the read waits for the next dispatch, as it would have a moment earlier.
constinit volatile UINTN gQueued = 0;

// Interrupts (IRQ and FIQ) masked for the life of a scope, as at
// TPL_HIGH_LEVEL.
class InterruptsMasked {
 public:
  InterruptsMasked() { __asm__ volatile("mrs %0, daif\n\tmsr daifset, #3" : "=r"(Saved) : : "memory"); }
  ~InterruptsMasked() { __asm__ volatile("msr daif, %0" : : "r"(Saved) : "memory"); }
  InterruptsMasked(const InterruptsMasked &) = delete;
  InterruptsMasked &operator=(const InterruptsMasked &) = delete;

 private:
  UINT64 Saved;
};

// Queues an entry of the reserve; false when the reserve is used up.
bool QueueFromReserve(EFI_TPL DpcTpl, EFI_DPC_PROCEDURE DpcProcedure, VOID *DpcContext) {
  InterruptsMasked Masked;
  if (IsListEmpty(&gFreeEntries)) {
    return false;
  }
  DpcEntry *Entry = BASE_CR(gFreeEntries.ForwardLink, DpcEntry, Link);
  RemoveEntryList(&Entry->Link);
  Entry->Procedure = DpcProcedure;
  Entry->Context = DpcContext;
  InsertTailList(&gQueues[DpcTpl], &Entry->Link);
  gQueued = gQueued + 1;
  return true;
}

}  // namespace

void InitializeDpc() {
  for (LIST_ENTRY &Queue : gQueues) {
    InitializeListHead(&Queue);
  }
  InitializeListHead(&gFreeEntries);
  for (UINTN Index = 0; Index < kReserveEntries; Index++) {
    auto *Entry = static_cast<DpcEntry *>(AllocateZeroPool(sizeof(DpcEntry)));
    if (Entry == nullptr) {
      break;
    }
    InsertTailList(&gFreeEntries, &Entry->Link);
  }
  gReady = true;
}

namespace {

EFI_STATUS EFIAPI QueueDpc(EFI_DPC_PROTOCOL *This, EFI_TPL DpcTpl, EFI_DPC_PROCEDURE DpcProcedure,
                           VOID *DpcContext) {
  if (This == nullptr || DpcTpl < TPL_APPLICATION || DpcTpl > TPL_HIGH_LEVEL || DpcProcedure == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!gReady) {
    return EFI_NOT_READY;
  }
  if (QueueFromReserve(DpcTpl, DpcProcedure, DpcContext)) {
    return EFI_SUCCESS;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  DpcEntry *Entry = nullptr;
  if (!IsListEmpty(&gFreeEntries)) {
    Entry = BASE_CR(gFreeEntries.ForwardLink, DpcEntry, Link);
    RemoveEntryList(&Entry->Link);
  } else if (OldTpl <= TPL_NOTIFY) {
    // The pool may be used at the caller's level, not at ours.
    gBS->RestoreTPL(OldTpl);
    Entry = static_cast<DpcEntry *>(AllocateZeroPool(sizeof(DpcEntry)));
    if (Entry == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    OldTpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  } else {
    gBS->RestoreTPL(OldTpl);
    return EFI_OUT_OF_RESOURCES;
  }
  Entry->Procedure = DpcProcedure;
  Entry->Context = DpcContext;
  InsertTailList(&gQueues[DpcTpl], &Entry->Link);
  gQueued = gQueued + 1;
  gBS->RestoreTPL(OldTpl);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DispatchDpc(EFI_DPC_PROTOCOL *This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!gReady || gQueued == 0) {
    return EFI_NOT_READY;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  bool Ran = false;
  for (;;) {
    // Highest level first, queue order within a level; what was queued
    // below the caller's level waits for a dispatch from down there.
    EFI_TPL Level = TPL_HIGH_LEVEL;
    while (Level > OldTpl && IsListEmpty(&gQueues[Level])) {
      Level--;
    }
    if (IsListEmpty(&gQueues[Level])) {
      break;
    }
    DpcEntry *Entry = BASE_CR(gQueues[Level].ForwardLink, DpcEntry, Link);
    RemoveEntryList(&Entry->Link);
    EFI_DPC_PROCEDURE Procedure = Entry->Procedure;
    VOID *Context = Entry->Context;
    InsertTailList(&gFreeEntries, &Entry->Link);
    gQueued = gQueued - 1;
    gBS->RestoreTPL(Level);
    Procedure(Context);
    Ran = true;
    if (gQueued == 0 && Level == OldTpl) {
      return EFI_SUCCESS;  // already back at the caller's level
    }
    gBS->RaiseTPL(TPL_HIGH_LEVEL);
  }
  gBS->RestoreTPL(OldTpl);
  return Ran ? EFI_SUCCESS : EFI_NOT_READY;
}

}  // namespace

constinit EFI_DPC_PROTOCOL gPlatformDpc = {QueueDpc, DispatchDpc};
