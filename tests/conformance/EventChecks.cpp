// Task priority levels, event notification, timers and event groups.
#include "runtime/Globals.h"
#include "tests/conformance/Conformance.h"

namespace conformance {

namespace {

// A notification function that logs its context's name with the TPL it
// runs at, and optionally signals another event or closes its own.
struct Probe {
  const char *Name;
  EFI_EVENT Chain = nullptr;
  bool CloseSelf = false;
  UINTN Calls = 0;
  EFI_STATUS CloseStatus = EFI_NOT_READY;
  const char *After = nullptr;  // logged after Chain was signalled
  bool ChainOnce = false;       // signal Chain on the first call only
};

VOID EFIAPI LogNotify(EFI_EVENT Event, VOID *Context) {
  auto *P = static_cast<Probe *>(Context);
  P->Calls++;
  LogWordAtTpl(P->Name);
  if (P->Chain != nullptr && !(P->ChainOnce && P->Calls > 1)) {
    gBS->SignalEvent(P->Chain);
    if (P->After != nullptr) {
      LogWordAtTpl(P->After);
    }
  }
  if (P->CloseSelf) {
    P->CloseSelf = false;
    P->CloseStatus = gBS->CloseEvent(Event);
  }
}

// A wait-type notification that signals its event on its SignalOn-th call.
struct WaitProbe {
  UINTN Calls = 0;
  UINTN SignalOn = 0;
};

VOID EFIAPI WaitNotify(EFI_EVENT Event, VOID *Context) {
  auto *P = static_cast<WaitProbe *>(Context);
  P->Calls++;
  if (P->Calls == P->SignalOn) {
    gBS->SignalEvent(Event);
  }
}

EFI_EVENT MakeSignal(EFI_TPL Tpl, Probe *P, UINT32 Extra = 0) {
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL | Extra, Tpl, LogNotify, P, &Event))) {
    return nullptr;
  }
  return Event;
}

EFI_EVENT MakeTimer() {
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Event))) {
    return nullptr;
  }
  return Event;
}

void Close(EFI_EVENT Event) {
  if (Event != nullptr) {
    gBS->CloseEvent(Event);
  }
}

// One WaitForEvent; the index starts at 99 so that one left unset shows.
EFI_STATUS WaitOne(EFI_EVENT *Events, UINTN Count, UINTN *Index) {
  *Index = 99;
  return gBS->WaitForEvent(Count, Events, Index);
}

constexpr UINT64 kMs = 10000;  // timer units (100 ns) per millisecond

constexpr EFI_GUID kGroupA = {0x7C0F3A51, 0x2B9E, 0x4D6A, {0x91, 0x3E, 0x5A, 0x0B, 0x6C, 0x21, 0xE0, 0x01}};

}  // namespace

void CheckTpl() {
  Observe("tpl.at-entry", "%u", static_cast<unsigned>(CurrentTpl()));
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_TPL Inner = gBS->RaiseTPL(TPL_NOTIFY);
  gBS->RestoreTPL(Inner);
  EFI_TPL Back = CurrentTpl();
  gBS->RestoreTPL(Old);
  Observe("tpl.raise-returns-previous", "%u then %u, restored to %u", static_cast<unsigned>(Old),
          static_cast<unsigned>(Inner), static_cast<unsigned>(Back));

  // Notifications signalled while at TPL_HIGH_LEVEL run when it drops:
  // higher levels first, in signal order within a level.
  Probe C1{"callback1"}, N1{"notify1"}, C2{"callback2"}, N2{"notify2"};
  EFI_EVENT E[4] = {MakeSignal(TPL_CALLBACK, &C1), MakeSignal(TPL_NOTIFY, &N1), MakeSignal(TPL_CALLBACK, &C2),
                    MakeSignal(TPL_NOTIFY, &N2)};
  LogReset();
  Old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  for (EFI_EVENT Event : E) {
    gBS->SignalEvent(Event);
  }
  UINTN WhileRaised = C1.Calls + N1.Calls + C2.Calls + N2.Calls;
  gBS->RestoreTPL(Old);
  Observe("tpl.order-on-restore", "%u ran while raised; then %a", static_cast<unsigned>(WhileRaised),
          LogText());

  // At TPL_CALLBACK a notify-level event runs at once, a callback-level one
  // waits for the restore; signalling it twice queues it once.
  LogReset();
  Old = gBS->RaiseTPL(TPL_CALLBACK);
  gBS->SignalEvent(E[0]);
  gBS->SignalEvent(E[0]);
  gBS->SignalEvent(E[1]);
  LogWord("|restore");
  gBS->RestoreTPL(Old);
  Observe("tpl.dispatch-on-restore", "%a", LogText());

  // A callback notification that signals a notify-level event is
  // interrupted by it; a notify-level one that signals a callback-level
  // event finishes first.
  struct Nesting {
    const char *Key;
    EFI_TPL Outer;
    EFI_TPL Inner;
  };
  static const Nesting kNestings[] = {{"tpl.nested-higher", TPL_CALLBACK, TPL_NOTIFY},
                                      {"tpl.nested-lower", TPL_NOTIFY, TPL_CALLBACK}};
  for (const Nesting &Case : kNestings) {
    Probe Inner2{"inner"};
    EFI_EVENT InnerEvent = MakeSignal(Case.Inner, &Inner2);
    Probe Outer{"outer", InnerEvent};
    Outer.After = "outer-end";
    EFI_EVENT OuterEvent = MakeSignal(Case.Outer, &Outer);
    LogReset();
    gBS->SignalEvent(OuterEvent);
    Observe(Case.Key, "%a", LogText());
    Close(OuterEvent);
    Close(InnerEvent);
  }

  // A queued notification of an event closed before it ran never runs.
  Probe Closed{"closed"};
  EFI_EVENT ClosedEvent = MakeSignal(TPL_CALLBACK, &Closed);
  Old = gBS->RaiseTPL(TPL_CALLBACK);
  gBS->SignalEvent(ClosedEvent);
  EFI_STATUS CloseStatus = gBS->CloseEvent(ClosedEvent);
  gBS->RestoreTPL(Old);
  Observe("tpl.closed-while-queued", "close %a, notify ran %u times", StatusName(CloseStatus),
          static_cast<unsigned>(Closed.Calls));

  for (EFI_EVENT Event : E) {
    Close(Event);
  }
}

void CheckEvents() {
  Probe Dummy{"dummy"};
  EFI_EVENT Event = nullptr;
  EFI_STATUS S1 = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &Event);
  EFI_STATUS S2 = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, LogNotify, &Dummy, &Event);
  EFI_STATUS S3 = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, LogNotify, &Dummy, &Event);
  EFI_STATUS S4 =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, LogNotify, &Dummy, &Event);
  EFI_STATUS S5 = gBS->CreateEvent(0, 0, nullptr, nullptr, nullptr);
  Observe("events.create-refused",
          "no notify %a, high level %a, application level %a, wait and signal %a, "
          "no result %a",
          StatusName(S1), StatusName(S2), StatusName(S3), StatusName(S4), StatusName(S5));

  // Signal-type events cannot be checked or waited on.
  EFI_EVENT Signal = MakeSignal(TPL_CALLBACK, &Dummy);
  UINTN Index = 0;
  EFI_STATUS Check = gBS->CheckEvent(Signal);
  EFI_STATUS Wait = WaitOne(&Signal, 1, &Index);
  Observe("events.signal-type-check-wait", "check %a, wait %a", StatusName(Check), StatusName(Wait));
  Close(Signal);

  // A plain event: CheckEvent reports a signal once and clears it.
  EFI_EVENT Plain = nullptr;
  EFI_STATUS Created = gBS->CreateEvent(0, 0, nullptr, nullptr, &Plain);
  EFI_STATUS Before = gBS->CheckEvent(Plain);
  gBS->SignalEvent(Plain);
  EFI_STATUS First = gBS->CheckEvent(Plain);
  EFI_STATUS Second = gBS->CheckEvent(Plain);
  Observe("events.plain-check", "create %a; before signal %a, after %a, again %a", StatusName(Created),
          StatusName(Before), StatusName(First), StatusName(Second));
  gBS->SignalEvent(Plain);
  EFI_STATUS Waited = WaitOne(&Plain, 1, &Index);
  EFI_STATUS AfterWait = gBS->CheckEvent(Plain);
  Observe("events.plain-wait", "wait %a index %u, then check %a", StatusName(Waited),
          static_cast<unsigned>(Index), StatusName(AfterWait));
  Close(Plain);

  // A wait-type event: CheckEvent calls the notification while it is not
  // signalled; the notification signals it on its second call.
  WaitProbe Waiter{0, 2};
  EFI_EVENT WaitEvent = nullptr;
  gBS->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, WaitNotify, &Waiter, &WaitEvent);
  EFI_STATUS W1 = gBS->CheckEvent(WaitEvent);
  EFI_STATUS W2 = gBS->CheckEvent(WaitEvent);
  EFI_STATUS W3 = gBS->CheckEvent(WaitEvent);
  Observe("events.wait-type-check", "%a %a %a, notify ran %u times", StatusName(W1), StatusName(W2),
          StatusName(W3), static_cast<unsigned>(Waiter.Calls));
  // Signalled directly, it is reported without its notification.
  UINTN CallsBefore = Waiter.Calls;
  gBS->SignalEvent(WaitEvent);
  EFI_STATUS W4 = gBS->CheckEvent(WaitEvent);
  Observe("events.wait-type-signalled", "check %a, notify ran %u more times", StatusName(W4),
          static_cast<unsigned>(Waiter.Calls - CallsBefore));
  Waiter.Calls = 0;
  Waiter.SignalOn = 1;
  EFI_STATUS W5 = WaitOne(&WaitEvent, 1, &Index);
  Observe("events.wait-type-wait", "wait %a index %u, notify ran %u times", StatusName(W5),
          static_cast<unsigned>(Index), static_cast<unsigned>(Waiter.Calls));
  Close(WaitEvent);

  // Waits need TPL_APPLICATION and at least one event.
  EFI_EVENT Timer = MakeTimer();
  gBS->SetTimer(Timer, TimerRelative, kMs);
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Raised = WaitOne(&Timer, 1, &Index);
  gBS->RestoreTPL(Old);
  EFI_STATUS None = WaitOne(&Timer, 0, &Index);
  Observe("events.wait-refused", "at callback %a, no events %a", StatusName(Raised), StatusName(None));
  Close(Timer);

  // Event groups: signalling one member signals all; a plain member is
  // left signalled; a closed member is out; the types with a group of
  // their own take no other.
  Probe A{"a"}, B{"b"};
  EFI_EVENT GA = nullptr, GB = nullptr, GPlain = nullptr, GOther = nullptr;
  gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &A, &kGroupA, &GA);
  gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &B, &kGroupA, &GB);
  gBS->CreateEventEx(0, 0, nullptr, nullptr, &kGroupA, &GPlain);
  Probe Outside{"outside"};
  GOther = MakeSignal(TPL_CALLBACK, &Outside);
  gBS->SignalEvent(GB);
  EFI_STATUS PlainState = gBS->CheckEvent(GPlain);
  Observe("events.group-signal", "a %u, b %u, outside %u, plain member %a", static_cast<unsigned>(A.Calls),
          static_cast<unsigned>(B.Calls), static_cast<unsigned>(Outside.Calls), StatusName(PlainState));
  Close(GA);
  gBS->SignalEvent(GB);
  Observe("events.group-after-close", "a %u, b %u", static_cast<unsigned>(A.Calls),
          static_cast<unsigned>(B.Calls));
  // Signalling a plain member signals the others too.
  gBS->SignalEvent(GPlain);
  Observe("events.group-by-plain-member", "b %u", static_cast<unsigned>(B.Calls));
  Close(GB);
  Close(GPlain);
  Close(GOther);
  EFI_EVENT Ungrouped = nullptr;
  EFI_STATUS NoGroup =
      gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &Dummy, nullptr, &Ungrouped);
  Dummy.Calls = 0;
  if (!EFI_ERROR(NoGroup)) {
    gBS->SignalEvent(Ungrouped);
    Close(Ungrouped);
  }
  Observe("events.create-ex-without-group", "%a, notify ran %u times", StatusName(NoGroup),
          static_cast<unsigned>(Dummy.Calls));
  EFI_EVENT Special = nullptr;
  EFI_STATUS Exit =
      gBS->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, LogNotify, &Dummy, &kGroupA, &Special);
  if (!EFI_ERROR(Exit)) {
    Close(Special);
  }
  Observe("events.group-with-exit-type", "%a", StatusName(Exit));
}

void CheckTimers() {
  UINTN Index = 0;
  // SetTimer only on timer events, with a known type.
  Probe Dummy{"dummy"};
  EFI_EVENT NotTimer = MakeSignal(TPL_CALLBACK, &Dummy);
  EFI_STATUS OnSignal = gBS->SetTimer(NotTimer, TimerRelative, kMs);
  Close(NotTimer);
  EFI_EVENT Timer = MakeTimer();
  EFI_STATUS BadType = gBS->SetTimer(Timer, static_cast<EFI_TIMER_DELAY>(3), kMs);
  Observe("timers.set-refused", "non-timer event %a, unknown type %a", StatusName(OnSignal),
          StatusName(BadType));

  // A relative timer fires once: the wait reports it and consumes it; a
  // later wait on it and a longer timer ends with the longer one.
  EFI_EVENT Longer = MakeTimer();
  EFI_STATUS Set = gBS->SetTimer(Timer, TimerRelative, 10 * kMs);
  EFI_STATUS Early = gBS->CheckEvent(Timer);
  EFI_STATUS Waited = WaitOne(&Timer, 1, &Index);
  EFI_STATUS Consumed = gBS->CheckEvent(Timer);
  Observe("timers.relative", "set %a, before %a, wait %a index %u, then check %a", StatusName(Set),
          StatusName(Early), StatusName(Waited), static_cast<unsigned>(Index), StatusName(Consumed));
  gBS->SetTimer(Longer, TimerRelative, 30 * kMs);
  EFI_EVENT Both[2] = {Timer, Longer};
  EFI_STATUS Again = WaitOne(Both, 2, &Index);
  Observe("timers.relative-fires-once", "wait %a index %u", StatusName(Again), static_cast<unsigned>(Index));

  // A cancelled timer never fires.
  gBS->SetTimer(Timer, TimerRelative, 2 * kMs);
  EFI_STATUS Cancel = gBS->SetTimer(Timer, TimerCancel, 0);
  gBS->SetTimer(Longer, TimerRelative, 20 * kMs);
  EFI_STATUS AfterCancel = WaitOne(Both, 2, &Index);
  EFI_STATUS Cancelled = gBS->CheckEvent(Timer);
  Observe("timers.cancel", "cancel %a, wait %a index %u, cancelled timer %a", StatusName(Cancel),
          StatusName(AfterCancel), static_cast<unsigned>(Index), StatusName(Cancelled));

  // Re-arming replaces the earlier trigger time.
  gBS->SetTimer(Timer, TimerRelative, 2 * kMs);
  gBS->SetTimer(Timer, TimerRelative, 60 * kMs);
  gBS->SetTimer(Longer, TimerRelative, 20 * kMs);
  EFI_STATUS Rearmed = WaitOne(Both, 2, &Index);
  Observe("timers.rearm-replaces", "wait %a index %u", StatusName(Rearmed), static_cast<unsigned>(Index));
  gBS->SetTimer(Timer, TimerCancel, 0);

  // A periodic plain timer ends every wait.
  EFI_STATUS Periodic = gBS->SetTimer(Timer, TimerPeriodic, 5 * kMs);
  UINTN Ended = 0;
  for (int Round = 0; Round < 3; Round++) {
    if (WaitOne(&Timer, 1, &Index) == EFI_SUCCESS && Index == 0) {
      Ended++;
    }
  }
  gBS->SetTimer(Timer, TimerCancel, 0);
  // A periodic timer of period 0 fires on every tick.
  EFI_STATUS EveryTick = gBS->SetTimer(Timer, TimerPeriodic, 0);
  UINTN TickWaits = 0;
  for (int Round = 0; Round < 3; Round++) {
    if (WaitOne(&Timer, 1, &Index) == EFI_SUCCESS && Index == 0) {
      TickWaits++;
    }
  }
  gBS->SetTimer(Timer, TimerCancel, 0);
  Observe("timers.periodic-zero", "set %a, %u of 3 waits ended by it", StatusName(EveryTick),
          static_cast<unsigned>(TickWaits));
  Observe("timers.periodic-wait", "set %a, %u of 3 waits ended by it", StatusName(Periodic),
          static_cast<unsigned>(Ended));

  // A periodic notify timer keeps firing while the application waits.
  Probe Ticker{"tick"};
  EFI_EVENT Tick = MakeSignal(TPL_CALLBACK, &Ticker, EVT_TIMER);
  gBS->SetTimer(Tick, TimerPeriodic, 5 * kMs);
  gBS->SetTimer(Longer, TimerRelative, 60 * kMs);
  WaitOne(&Longer, 1, &Index);
  gBS->SetTimer(Tick, TimerCancel, 0);
  UINTN Ticks = Ticker.Calls;
  Observe("timers.periodic-notify", "%a",
          Ticks >= 3 ? "fired at least 3 times in 60 ms" : "fired fewer than 3 times");
  Close(Tick);

  // A signal event that closes itself from its own notification, run at
  // once by SignalEvent and, raised, by the restore.
  Probe Self{"self"};
  Self.CloseSelf = true;
  EFI_EVENT SelfClosing = MakeSignal(TPL_NOTIFY, &Self);
  EFI_STATUS Signalled = gBS->SignalEvent(SelfClosing);
  Probe Later{"later"};
  Later.CloseSelf = true;
  EFI_EVENT LaterClosing = MakeSignal(TPL_CALLBACK, &Later);
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  gBS->SignalEvent(LaterClosing);
  gBS->RestoreTPL(Old);
  // A notification that signals its own event again runs once more.
  Probe Twice{"again"};
  EFI_EVENT AgainEvent = MakeSignal(TPL_CALLBACK, &Twice);
  Twice.Chain = AgainEvent;
  Twice.ChainOnce = true;
  Twice.After = "again-end";
  LogReset();
  gBS->SignalEvent(AgainEvent);
  Observe("events.resignal-in-notify", "%a", LogText());
  Close(AgainEvent);
  Observe("events.close-in-notify", "signal %a, close %a, ran %u; on restore close %a, ran %u",
          StatusName(Signalled), StatusName(Self.CloseStatus), static_cast<unsigned>(Self.Calls),
          StatusName(Later.CloseStatus), static_cast<unsigned>(Later.Calls));

  // A timer that falls due while the TPL is raised waits for the restore.
  Probe Raised{"raised"};
  EFI_EVENT RaisedTimer = MakeSignal(TPL_CALLBACK, &Raised, EVT_TIMER);
  gBS->SetTimer(RaisedTimer, TimerRelative, 2 * kMs);
  EFI_TPL Level = gBS->RaiseTPL(TPL_CALLBACK);
  Sleep(5000);
  EFI_STATUS Peek = gBS->CheckEvent(Longer);  // gives a firmware without interrupts a chance to look
  UINTN WhileRaised = Raised.Calls;
  gBS->RestoreTPL(Level);
  gBS->SetTimer(Longer, TimerRelative, kMs);
  WaitOne(&Longer, 1, &Index);
  Observe("timers.due-while-raised", "ran %u times while raised (check %a), %u after the restore",
          static_cast<unsigned>(WhileRaised), StatusName(Peek), static_cast<unsigned>(Raised.Calls));
  Close(RaisedTimer);

  // Stall lets time pass: a timer due during it is signalled afterwards.
  gBS->SetTimer(Timer, TimerRelative, 2 * kMs);
  Sleep(5000);
  EFI_STATUS AfterStall = gBS->CheckEvent(Timer);
  Observe("timers.due-during-stall", "check %a", StatusName(AfterStall));
  // A zero relative trigger fires on the next tick.
  gBS->SetTimer(Timer, TimerRelative, 0);
  Sleep(1000);
  EFI_STATUS Zero = gBS->CheckEvent(Timer);
  Observe("timers.relative-zero", "check after 1 ms %a", StatusName(Zero));

  Close(Timer);
  Close(Longer);
}

}  // namespace conformance
