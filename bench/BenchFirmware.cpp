/*
 * Provides in-process pool, event, task-priority and deferred-procedure services, so that code
 * written for boot services can run in a host program. Signalled events and queued procedures wait
 * in one FIFO per priority level, with a bit mask showing which levels hold work. CurrentTpl ties
 * them together: raising it holds notifications back, and lowering it runs those that became due.
 * Nothing here is locked and the state is global, so calls must come from one thread.
 * BenchFirmwareInitialize has to run before code that uses the global service tables.
 */
#include "bench/BenchFirmware.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/Globals.h"

namespace {

// ---- Intrusive FIFO ---------------------------------------------------------

struct Node {
  // A node outside a list points to itself, as does the head of an empty list. Unlink restores
  // that state, so unlinking a node twice changes nothing.
  Node *Next = this;
  Node *Prev = this;
};

inline bool Empty(const Node &Head) { return Head.Next == &Head; }

inline void PushBack(Node &Head, Node *Entry) {
  Entry->Prev = Head.Prev;
  Entry->Next = &Head;
  Head.Prev->Next = Entry;
  Head.Prev = Entry;
}

inline void Unlink(Node *Entry) {
  Entry->Prev->Next = Entry->Next;
  Entry->Next->Prev = Entry->Prev;
  Entry->Next = Entry->Prev = Entry;
}

// The list must not be empty: Head.Next would then be the head itself, and the caller would treat
// it as an entry.
inline Node *PopFront(Node &Head) {
  Node *Entry = Head.Next;
  Unlink(Entry);
  return Entry;
}

constexpr UINTN kLevels = TPL_HIGH_LEVEL + 1;

BenchCounts Counts;
uint64_t LiveEvents = 0;

// ---- Pool -------------------------------------------------------------------

EFI_STATUS EFIAPI BenchAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Counted before the allocation, so failed requests are included; events and procedure entries
  // use malloc directly and are not. A zero size becomes one byte, so a null result means that
  // memory ran out.
  Counts.Pool++;
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  return *Buffer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS EFIAPI BenchFreePool(VOID *Buffer) {
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::free(Buffer);
  return EFI_SUCCESS;
}

// ---- TPL and events ---------------------------------------------------------

constexpr UINT32 kEventSignature = 0x76457642;  // "BvEv"

struct LeanEvent {
  Node Link;  // first: a queued event is found from its node
  // Lets EventOf turn down null and handles to other objects; callers answer those with
  // EFI_INVALID_PARAMETER.
  UINT32 Signature;
  UINT32 Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY Notify;
  VOID *Context;
  bool Signaled;
  // True while Link is in a PendingNotifies queue; Enqueue and BenchCloseEvent depend on it.
  bool Queued;
};

EFI_TPL CurrentTpl = TPL_APPLICATION;
Node PendingNotifies[kLevels];
UINT32 PendingMask = 0;  // bit L: PendingNotifies[L] is not empty

LeanEvent *EventOf(EFI_EVENT Event) {
  auto *E = static_cast<LeanEvent *>(Event);
  return (E != nullptr && E->Signature == kEventSignature) ? E : nullptr;
}

// Runs the queued notifications above Level, highest first, each at its
// own level.
void DispatchAbove(EFI_TPL Level) {
  // With Level 4 and only bit 8 set, 0x100 >> 5 is not zero, and 31 - clz(0x100) = 31 - 23 = 8
  // picks the queue. The mask is read again on each pass, so work queued by a callback is seen
  // too. Level must be below 31 to keep the shift valid.
  while ((PendingMask >> (Level + 1)) != 0) {
    EFI_TPL Top = 31 - (EFI_TPL)__builtin_clz(PendingMask);
    Node &Queue = PendingNotifies[Top];
    auto *E = reinterpret_cast<LeanEvent *>(PopFront(Queue));
    if (Empty(Queue)) {
      PendingMask &= ~(1u << Top);
    }
    // The flags are cleared before the callback so that it can signal its own event again. E is
    // not touched after Notify returns, so the callback may also close it.
    E->Queued = false;
    E->Signaled = false;
    CurrentTpl = Top;
    E->Notify(E, E->Context);
  }
}

EFI_TPL EFIAPI BenchRaiseTpl(EFI_TPL NewTpl) {
  EFI_TPL Old = CurrentTpl;
  if (NewTpl > Old) {
    CurrentTpl = NewTpl;
  }
  return Old;
}

VOID EFIAPI BenchRestoreTpl(EFI_TPL OldTpl) {
  if (OldTpl >= CurrentTpl) {
    CurrentTpl = OldTpl;
    return;
  }
  // Pending callbacks run before the lower level takes effect. DispatchAbove leaves CurrentTpl at
  // the last level it ran, hence the assignment after it.
  DispatchAbove(OldTpl);
  CurrentTpl = OldTpl;
}

void Enqueue(LeanEvent *E) {
  // Signals that arrive while the event is queued merge into one notification.
  if (E->Queued) {
    return;
  }
  E->Queued = true;
  PushBack(PendingNotifies[E->NotifyTpl], &E->Link);
  PendingMask |= 1u << E->NotifyTpl;
}

EFI_STATUS EFIAPI BenchCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, VOID *Context,
                                   EFI_EVENT *Event) {
  if (Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  BOOLEAN Notifies = (Type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0;
  // Notification levels lie strictly between TPL_APPLICATION and TPL_HIGH_LEVEL. Events without a
  // notify type skip this check, as their level is not used.
  if (Notifies && (Notify == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl >= TPL_HIGH_LEVEL)) {
    return EFI_INVALID_PARAMETER;
  }
  Counts.Events++;
  auto *E = static_cast<LeanEvent *>(std::malloc(sizeof(LeanEvent)));
  if (E == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // malloc runs no constructors, so the node has to be linked to itself here before the queues can
  // use it.
  new (&E->Link) Node();
  E->Signature = kEventSignature;
  E->Type = Type;
  E->NotifyTpl = NotifyTpl;
  E->Notify = Notifies ? Notify : nullptr;
  E->Context = Context;
  E->Signaled = false;
  E->Queued = false;
  LiveEvents++;
  *Event = E;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BenchCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, const VOID *Context,
                                     const EFI_GUID *, EFI_EVENT *Event) {
  // Groups are never signalled here: the bench neither exits boot services
  // nor changes the memory map.
  return BenchCreateEvent(Type, NotifyTpl, Notify, const_cast<VOID *>(Context), Event);
}

EFI_STATUS EFIAPI BenchSignalEvent(EFI_EVENT Event) {
  LeanEvent *E = EventOf(Event);
  if (E == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Without a signal notification the event just latches its state until BenchCheckEvent consumes
  // it.
  if ((E->Type & EVT_NOTIFY_SIGNAL) == 0) {
    E->Signaled = true;
    return EFI_SUCCESS;
  }
  Enqueue(E);
  // A callback above the current level runs before this call returns; otherwise it stays queued
  // until BenchRestoreTpl goes below its level.
  if (E->NotifyTpl > CurrentTpl) {
    EFI_TPL Level = CurrentTpl;
    DispatchAbove(Level);
    CurrentTpl = Level;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BenchCloseEvent(EFI_EVENT Event) {
  LeanEvent *E = EventOf(Event);
  if (E == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A queued event must leave its list before it is freed. The mask bit has to go with the last
  // entry, or DispatchAbove would pop from an empty queue.
  if (E->Queued) {
    Node &Queue = PendingNotifies[E->NotifyTpl];
    Unlink(&E->Link);
    if (Empty(Queue)) {
      PendingMask &= ~(1u << E->NotifyTpl);
    }
  }
  E->Signature = 0;
  std::free(E);
  LiveEvents--;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BenchCheckEvent(EFI_EVENT Event) {
  LeanEvent *E = EventOf(Event);
  if (E == nullptr || (E->Type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // A successful check consumes the signal, so a second check reports EFI_NOT_READY until the next
  // one.
  if (E->Signaled) {
    E->Signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

// Nothing advances time here, so only an already signalled event ends a wait.
EFI_STATUS EFIAPI BenchWaitForEvent(UINTN Count, EFI_EVENT *Events, UINTN *Index) {
  if (Count == 0 || Events == nullptr || Index == nullptr || CurrentTpl != TPL_APPLICATION) {
    return EFI_INVALID_PARAMETER;
  }
  // The lowest signalled index wins. An event that cannot be waited on also ends the scan, with
  // its index and EFI_INVALID_PARAMETER.
  for (UINTN At = 0; At < Count; At++) {
    EFI_STATUS Status = BenchCheckEvent(Events[At]);
    if (Status != EFI_NOT_READY) {
      *Index = At;
      return Status;
    }
  }
  return EFI_NOT_READY;
}

EFI_STATUS EFIAPI BenchSetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64) {
  LeanEvent *E = EventOf(Event);
  if (E == nullptr || (E->Type & EVT_TIMER) == 0 || Type > TimerRelative) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;  // no clock: the timer never expires
}

EFI_STATUS EFIAPI BenchRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  if (Protocol == nullptr || EventOf(Event) == nullptr || Registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Registration = Event;  // never signalled: the bench installs none of the watched protocols later
  return EFI_SUCCESS;
}

// ---- Deferred procedure calls -----------------------------------------------

struct DpcEntry {
  Node Link;  // first
  EFI_DPC_PROCEDURE Procedure;
  VOID *Context;
};

Node DpcQueues[kLevels];
UINT32 DpcMask = 0;
Node DpcSpare;  // entries are reused, never freed

EFI_STATUS EFIAPI BenchQueueDpc(EFI_DPC_PROTOCOL *, EFI_TPL DpcTpl, EFI_DPC_PROCEDURE Procedure, VOID *Context) {
  if (DpcTpl < TPL_APPLICATION || DpcTpl > TPL_HIGH_LEVEL || Procedure == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Counts.Deferred++;
  DpcEntry *Entry;
  // Taking finished entries first means that malloc is called only when more procedures are queued
  // at once than ever before.
  if (!Empty(DpcSpare)) {
    Entry = reinterpret_cast<DpcEntry *>(PopFront(DpcSpare));
  } else {
    Entry = static_cast<DpcEntry *>(std::malloc(sizeof(DpcEntry)));
    if (Entry == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    new (&Entry->Link) Node();
  }
  Entry->Procedure = Procedure;
  Entry->Context = Context;
  PushBack(DpcQueues[DpcTpl], &Entry->Link);
  DpcMask |= 1u << DpcTpl;
  return EFI_SUCCESS;
}

// Highest level first, queue order within a level; a procedure queued below
// the caller's level waits for a dispatch from there.
EFI_STATUS EFIAPI BenchDispatchDpc(EFI_DPC_PROTOCOL *) {
  bool Ran = false;
  while (DpcMask != 0) {
    EFI_TPL Top = 31 - (EFI_TPL)__builtin_clz(DpcMask);
    // Work at the caller's own level may run. Top is the highest level queued, so once it is too
    // low everything left is too.
    if (Top < CurrentTpl) {
      break;
    }
    Node &Queue = DpcQueues[Top];
    auto *Entry = reinterpret_cast<DpcEntry *>(PopFront(Queue));
    if (Empty(Queue)) {
      DpcMask &= ~(1u << Top);
    }
    // Both fields are copied out before the entry goes back to the spare list, because the
    // procedure may queue another call and get this same entry.
    EFI_DPC_PROCEDURE Procedure = Entry->Procedure;
    VOID *Context = Entry->Context;
    PushBack(DpcSpare, &Entry->Link);
    EFI_TPL Old = BenchRaiseTpl(Top);
    Procedure(Context);
    // Lowering the level again also runs event notifications that the procedure left pending above
    // Old.
    BenchRestoreTpl(Old);
    Ran = true;
  }
  return Ran ? EFI_SUCCESS : EFI_NOT_READY;
}

EFI_DPC_PROTOCOL Dpc = {BenchQueueDpc, BenchDispatchDpc};

EFI_BOOT_SERVICES BenchBootServices;
EFI_SYSTEM_TABLE BenchSystemTable;

}  // namespace

// Replaces only the services listed and leaves the other members of Bs as they were, so it can be
// laid over a table that is already filled.
void BenchFirmwareOverlay(EFI_BOOT_SERVICES *Bs) {
  Bs->AllocatePool = BenchAllocatePool;
  Bs->FreePool = BenchFreePool;
  Bs->RaiseTPL = BenchRaiseTpl;
  Bs->RestoreTPL = BenchRestoreTpl;
  Bs->CreateEvent = BenchCreateEvent;
  Bs->CreateEventEx = BenchCreateEventEx;
  Bs->SignalEvent = BenchSignalEvent;
  Bs->CloseEvent = BenchCloseEvent;
  Bs->CheckEvent = BenchCheckEvent;
  Bs->WaitForEvent = BenchWaitForEvent;
  Bs->SetTimer = BenchSetTimer;
  Bs->RegisterProtocolNotify = BenchRegisterProtocolNotify;
}

void BenchFirmwareInitialize() {
  // Services outside the overlay stay null after this, so the code being run must not call them.
  // Counters, events and queues are not reset by a second call.
  std::memset(&BenchBootServices, 0, sizeof(BenchBootServices));
  BenchFirmwareOverlay(&BenchBootServices);
  std::memset(&BenchSystemTable, 0, sizeof(BenchSystemTable));
  BenchSystemTable.BootServices = &BenchBootServices;
  RuntimeInitialize(&BenchSystemTable);
}

EFI_DPC_PROTOCOL *BenchDpc() { return &Dpc; }

// Returns a reference to the running counters; copy the values first to measure a difference.
const BenchCounts &BenchFirmwareCounts() { return Counts; }

// Events created less events closed, so a rise across a balanced piece of work shows an event left
// open.
uint64_t BenchLiveEvents() { return LiveEvents; }
