// Task priority levels, events, timers and the virtual clock.
#include <algorithm>
#include <thread>

#include "hostfw/Events.h"

namespace hostfw {

namespace {

// The two special signals are accepted only as exact values. Any other type may combine just the
// four listed flags, and plain 0 passes; NewEvent rejects wait and signal together.
bool ValidEventType(UINT32 Type) {
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    return true;
  }
  return (Type & ~(EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) == 0;
}

}  // namespace

// ---- TPL ----

EFI_TPL FirmwareEvents::Raise(EFI_TPL NewTpl) {
  EFI_TPL Old = Tpl;
  if (NewTpl < Tpl) {
    Fail("RaiseTPL to " + std::to_string(NewTpl) + " below the current level " + std::to_string(Tpl));
    return Old;
  }
  if (NewTpl > TPL_HIGH_LEVEL) {
    Fail("RaiseTPL to " + std::to_string(NewTpl) + " above TPL_HIGH_LEVEL");
    return Old;
  }
  Tpl = NewTpl;
  return Old;
}

void FirmwareEvents::Restore(EFI_TPL OldTpl) {
  if (OldTpl > Tpl) {
    Fail("RestoreTPL to " + std::to_string(OldTpl) + " above the current level " + std::to_string(Tpl));
    return;
  }
  DispatchAbove(OldTpl);
  Tpl = OldTpl;
}

void FirmwareEvents::CheckTplAtMost(EFI_TPL Max, const char *Name) {
  if (Tpl > Max) {
    Fail(std::string(Name) + " called at TPL " + std::to_string(Tpl) + ", above its limit " + std::to_string(Max));
  }
}

// Runs pending notifications above Level, highest level first and in
// signal order within a level, each at its own TPL.
void FirmwareEvents::DispatchAbove(EFI_TPL Level) {
  for (;;) {
    auto It = Pending.rbegin();
    while (It != Pending.rend() && It->second.empty()) {
      ++It;
    }
    if (It == Pending.rend() || It->first <= Level) {
      return;
    }
    EFI_TPL NotifyTpl = It->first;
    Event *E = It->second.front();
    It->second.pop_front();
    E->Queued = false;
    // A signal event is consumed by running its notification.
    bool Consumed = (E->Type & EVT_NOTIFY_SIGNAL) != 0;
    if (Consumed && !Opts.SignalInOwnNotifyLost) {
      E->Signaled = false;
    }
    EFI_TPL Saved = Tpl;
    Tpl = NotifyTpl;
    E->Notify(E, E->Context);
    Tpl = Saved;
    if (Consumed && Opts.SignalInOwnNotifyLost && EventSet.count(E) != 0) {
      E->Signaled = false;  // the notification may have closed it
    }
  }
}

// ---- Events ----

FirmwareEvents::Event *FirmwareEvents::FindEvent(EFI_EVENT Handle) const {
  Event *E = static_cast<Event *>(Handle);
  if (E == nullptr || EventSet.count(E) == 0) {
    return nullptr;
  }
  return E;
}

EFI_STATUS FirmwareEvents::NewEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, const VOID *Context,
                                    const EFI_GUID *Group, EFI_EVENT *Out) {
  if (Out == nullptr || !ValidEventType(Type)) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Type & EVT_NOTIFY_WAIT) && (Type & EVT_NOTIFY_SIGNAL)) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Type & EVT_RUNTIME) && Type != EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    Unimplemented("CreateEvent with EVT_RUNTIME");
    return EFI_UNSUPPORTED;
  }
  bool Notifies = (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0;
  if (Notifies && (Notify == nullptr || (NotifyTpl != TPL_CALLBACK && NotifyTpl != TPL_NOTIFY))) {
    return EFI_INVALID_PARAMETER;
  }
  if (!CountAllocation()) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto E = std::make_unique<Event>();
  E->Type = Type;
  E->NotifyTpl = Notifies ? NotifyTpl : 0;
  E->Notify = Notifies ? Notify : nullptr;
  E->Context = const_cast<VOID *>(Context);
  // The two special signal types are members of fixed groups.
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    Group = &kEventExitBootServicesGuid;
  } else if (Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    Group = &kEventVirtualAddressChangeGuid;
  }
  if (Group != nullptr) {
    E->HasGroup = true;
    E->Group = *Group;
  }
  *Out = E.get();
  EventSet.insert(E.get());
  AllEvents.push_back(std::move(E));
  return EFI_SUCCESS;
}

void FirmwareEvents::QueueNotify(Event *E) {
  if (E->Queued || E->Notify == nullptr) {
    return;
  }
  E->Queued = true;
  Pending[E->NotifyTpl].push_back(E);
}

// Marks an event (and every member of its group) signalled and queues the
// notifications; those above the current TPL run before this returns.
void FirmwareEvents::Signal(Event *E) {
  if (E->Signaled) {
    return;
  }
  auto Mark = [this](Event *Member) {
    if (Member->Signaled) {
      return;
    }
    Member->Signaled = true;
    if (Member->Type & EVT_NOTIFY_SIGNAL) {
      QueueNotify(Member);
    }
  };
  if (E->HasGroup) {
    EFI_GUID Group = E->Group;
    for (size_t Index = 0; Index < AllEvents.size(); Index++) {
      Event *Member = AllEvents[Index].get();
      if (!Member->Closed && Member->HasGroup && SameGuid(Member->Group, Group)) {
        Mark(Member);
      }
    }
  } else {
    Mark(E);
  }
  DispatchAbove(Tpl);
}

EFI_STATUS FirmwareEvents::DoSignal(EFI_EVENT Handle) {
  Event *E = FindEvent(Handle);
  if (E == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Signal(E);
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareEvents::DoCheck(EFI_EVENT Handle) {
  Event *E = FindEvent(Handle);
  if (E == nullptr || (E->Type & EVT_NOTIFY_SIGNAL)) {
    return EFI_INVALID_PARAMETER;
  }
  Poll();
  if (EventSet.count(E) == 0) {
    return EFI_INVALID_PARAMETER;  // a poll hook closed it
  }
  if (!E->Signaled && (E->Type & EVT_NOTIFY_WAIT)) {
    QueueNotify(E);
    DispatchAbove(Tpl);
  }
  if (EventSet.count(E) != 0 && E->Signaled) {
    E->Signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS FirmwareEvents::DoSetTimer(EFI_EVENT Handle, EFI_TIMER_DELAY Type, UINT64 Trigger) {
  Event *E = FindEvent(Handle);
  if (E == nullptr || !(E->Type & EVT_TIMER) || Type > TimerRelative) {
    return EFI_INVALID_PARAMETER;
  }
  if (Type == TimerCancel) {
    E->Armed = false;
    return EFI_SUCCESS;
  }
  Ticks Period = Trigger;
  if (Type == TimerPeriodic && Period == 0) {
    Period = Opts.TimerTick;
  }
  E->Armed = true;
  E->Due = Now() + (Type == TimerPeriodic ? Period : Trigger);
  E->Period = Type == TimerPeriodic ? Period : 0;
  E->ArmOrder = ++ArmSequence;
  return EFI_SUCCESS;
}

// ---- The clock ----

Ticks FirmwareEvents::Now() {
  if (RealTimeMode) {
    SyncRealTime();
  }
  return Clock;
}

void FirmwareEvents::SyncRealTime() {
  auto Elapsed = std::chrono::steady_clock::now() - RealBase;
  Ticks Host = RealBaseTicks + static_cast<Ticks>(std::chrono::duration_cast<std::chrono::nanoseconds>(Elapsed).count() / 100);
  if (Host > Clock) {
    Clock = Host;
  }
}

void FirmwareEvents::SetRealTime(bool On) {
  if (On == RealTimeMode) {
    return;
  }
  RealTimeMode = On;
  RealBase = std::chrono::steady_clock::now();
  RealBaseTicks = Clock;
}

int FirmwareEvents::AddPollHook(PollHook Hook) {
  int Id = NextPollId++;
  PollHooks.emplace(Id, std::move(Hook));
  return Id;
}

void FirmwareEvents::RemovePollHook(int Id) { PollHooks.erase(Id); }

void FirmwareEvents::RunPollHooks() {
  if (InPoll) {
    return;  // a hook that waits must not re-enter the hooks
  }
  InPoll = true;
  std::vector<int> Ids;
  for (const auto &Entry : PollHooks) {
    Ids.push_back(Entry.first);
  }
  for (int Id : Ids) {
    auto It = PollHooks.find(Id);
    if (It != PollHooks.end()) {
      PollHook Hook = It->second;
      Hook();
    }
  }
  InPoll = false;
}

// Fires the earliest timer due at or before Limit; false when none is.
bool FirmwareEvents::FireOneDueTimer(Ticks Limit) {
  // Only live events can be armed; closed ones stay in AllEvents and would
  // make every step slower the longer a test runs.
  Event *Best = nullptr;
  for (Event *E : EventSet) {
    if (E->Armed && E->Due <= Limit &&
        (Best == nullptr || E->Due < Best->Due || (E->Due == Best->Due && E->ArmOrder < Best->ArmOrder))) {
      Best = E;
    }
  }
  if (Best == nullptr) {
    return false;
  }
  if (Best->Due > Clock) {
    Clock = Best->Due;
  }
  if (Best->Period != 0) {
    Best->Due += Best->Period;
    Best->ArmOrder = ++ArmSequence;
  } else {
    Best->Armed = false;
  }
  Signal(Best);
  return true;
}

void FirmwareEvents::MoveTo(Ticks Target) {
  for (;;) {
    RunPollHooks();
    if (!FireOneDueTimer(Target)) {
      break;
    }
  }
  if (Clock < Target) {
    Clock = Target;
  }
  RunPollHooks();
  while (FireOneDueTimer(Clock)) {
  }
}

void FirmwareEvents::AdvanceTicks(Ticks Duration) {
  if (RealTimeMode) {
    SyncRealTime();
    Ticks Target = Clock + Duration;
    while (Clock < Target) {
      Ticks Next = Target;
      for (Event *E : EventSet) {
        if (E->Armed) {
          Next = std::min(Next, E->Due);
        }
      }
      Next = std::min(Next, Clock + Opts.TimerTick);
      if (Next > Clock) {
        std::this_thread::sleep_for(std::chrono::nanoseconds((Next - Clock) * 100));
      }
      SyncRealTime();
      RunPollHooks();
      while (FireOneDueTimer(Clock)) {
      }
    }
    return;
  }
  MoveTo(Clock + Duration);
}

void FirmwareEvents::Advance(std::chrono::nanoseconds Duration) {
  if (Duration.count() < 0) {
    Fail("Advance by a negative duration");
    return;
  }
  AdvanceTicks(static_cast<Ticks>((Duration.count() + 99) / 100));
}

void FirmwareEvents::Poll() {
  if (RealTimeMode) {
    SyncRealTime();
  }
  RunPollHooks();
  while (FireOneDueTimer(Clock)) {
  }
}

}  // namespace hostfw
