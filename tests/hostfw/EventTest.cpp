/*
 * Exercises events, timers and task priority levels (TPLs) of the firmware under test through its
 * boot services. Tests create events that notify Record with a Probe as context; signalling them
 * or moving the clock appends "name@level" entries to Log, which is then compared with the
 * expected order. Timer periods are in 100 ns ticks, while Stall takes microseconds. Events made
 * by Make are closed in TearDown, after the test body and its local probes are gone, so nothing
 * may signal them in between.
 */
#include <string>
#include <vector>

#include "hostfw/Fixture.h"

namespace hostfw {
namespace {

using namespace std::chrono_literals;

class EventTest : public FirmwareTest {
 protected:
  // Passed to CreateEvent by address, so a probe must stay in place for as long as its event can
  // still be notified.
  struct Probe {
    EventTest *Test;
    std::string Name;
    EFI_EVENT Chain = nullptr;  // signalled from inside the notification
    bool CloseSelf = false;
  };
  // Logs before it chains or closes, so its own entry comes ahead of whatever the chained signal
  // starts. The level is read inside the notification: a TPL_NOTIFY event logs 16, a TPL_CALLBACK
  // event 8.
  static VOID EFIAPI Record(EFI_EVENT Event, VOID *Context) {
    Probe *P = static_cast<Probe *>(Context);
    P->Test->Log.push_back(P->Name + "@" + std::to_string(P->Test->Fw->CurrentTpl()));
    if (P->Chain != nullptr) {
      P->Test->BS()->SignalEvent(P->Chain);
    }
    if (P->CloseSelf) {
      EXPECT_EQ(P->Test->BS()->CloseEvent(Event), EFI_SUCCESS);
    }
  }
  // Hands ownership of the event to TearDown. A test that closes its event itself calls
  // CreateEvent directly instead, or the handle would be closed twice.
  EFI_EVENT Make(UINT32 Type, EFI_TPL Tpl, Probe &P) {
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(BS()->CreateEvent(Type, Tpl, Record, &P, &Event), EFI_SUCCESS);
    Events.push_back(Event);
    return Event;
  }
  void TearDown() override {
    for (EFI_EVENT Event : Events) {
      BS()->CloseEvent(Event);
    }
    FirmwareTest::TearDown();
  }
  std::vector<std::string> Log;
  std::vector<EFI_EVENT> Events;
};

TEST_F(EventTest, PendingNotificationsRunByTplWhenTheLevelDrops) {
  Probe A{this, "callback1"}, B{this, "notify"}, C{this, "callback2"};
  EFI_EVENT E1 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, A);
  EFI_EVENT E2 = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, B);
  EFI_EVENT E3 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, C);
  // At the highest level no notification can run, so the three signals only queue.
  EFI_TPL Old = BS()->RaiseTPL(TPL_HIGH_LEVEL);
  BS()->SignalEvent(E1);
  BS()->SignalEvent(E2);
  BS()->SignalEvent(E3);
  EXPECT_TRUE(Log.empty());
  BS()->RestoreTPL(Old);
  // The higher level goes first although it was signalled second; the two callbacks at level 8
  // keep their signalling order.
  EXPECT_EQ(Log, (std::vector<std::string>{"notify@16", "callback1@8", "callback2@8"}));
  EXPECT_EQ(Fw->CurrentTpl(), TPL_APPLICATION);
}

TEST_F(EventTest, SignalAboveTheCurrentLevelRunsAtOnceAndAtItsLevelWaits) {
  Probe A{this, "callback"}, B{this, "notify"};
  EFI_EVENT E1 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, A);
  EFI_EVENT E2 = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, B);
  // An event runs inside SignalEvent only if its level is above the current one: 16 is above 8,
  // but 8 is not above 8 and waits for the restore.
  EFI_TPL Old = BS()->RaiseTPL(TPL_CALLBACK);
  BS()->SignalEvent(E1);
  BS()->SignalEvent(E2);
  EXPECT_EQ(Log, (std::vector<std::string>{"notify@16"}));
  BS()->RestoreTPL(Old);
  EXPECT_EQ(Log, (std::vector<std::string>{"notify@16", "callback@8"}));
}

TEST_F(EventTest, NotificationQueuedByANotifyFunctionRunsInOrder) {
  Probe Late{this, "late"}, Early{this, "early"};
  EFI_EVENT Second = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Late);
  Early.Chain = Second;
  EFI_EVENT First = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Early);
  Probe Same{this, "same-level"};
  EFI_EVENT Third = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Same);
  // Record reads Chain when it runs, so linking after the events are created is enough. One signal
  // to First starts the whole chain: level 16 queues a level 8 event, which queues another at
  // level 8. The chain has run out by the time SignalEvent returns, without a RestoreTPL.
  Late.Chain = Third;
  BS()->SignalEvent(First);
  EXPECT_EQ(Log, (std::vector<std::string>{"early@16", "late@8", "same-level@8"}));
}

TEST_F(EventTest, ClosedEventsQueuedNotificationNeverRuns) {
  Probe A{this, "closed"};
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &A, &Event), EFI_SUCCESS);
  EFI_TPL Old = BS()->RaiseTPL(TPL_NOTIFY);
  BS()->SignalEvent(Event);
  // The notification is queued at this point, because level 8 cannot run while the level is 16.
  // Closing must take it off the queue, or the restore would run it.
  EXPECT_EQ(BS()->CloseEvent(Event), EFI_SUCCESS);
  BS()->RestoreTPL(Old);
  EXPECT_TRUE(Log.empty());
  // The stale handle has to be recognised as closed and refused, not followed.
  EXPECT_EQ(BS()->SignalEvent(Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS()->CloseEvent(Event), EFI_INVALID_PARAMETER);
}

TEST_F(EventTest, NotifyFunctionMayCloseItsOwnEvent) {
  Probe A{this, "self"};
  A.CloseSelf = true;
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(BS()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &A, &Event), EFI_SUCCESS);
  // 1000 ticks are 100 us, so 1 ms spans ten periods. The first notification closes the event,
  // which must also stop the timer: one entry is logged, not ten.
  ASSERT_EQ(BS()->SetTimer(Event, TimerPeriodic, 1000), EFI_SUCCESS);
  Fw->Advance(1ms);
  EXPECT_EQ(Log, (std::vector<std::string>{"self@8"}));
  EXPECT_EQ(Fw->LiveEvents(), 1u);  // only the firmware's own key event
}

TEST_F(EventTest, TimersFireInTimeOrderOnAdvance) {
  Probe Rel{this, "relative"}, Per{this, "periodic"}, Cancelled{this, "cancelled"};
  EFI_EVENT R = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Rel);
  EFI_EVENT P = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Per);
  EFI_EVENT C = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Cancelled);
  ASSERT_EQ(BS()->SetTimer(R, TimerRelative, 25000), EFI_SUCCESS);  // 2.5 ms
  ASSERT_EQ(BS()->SetTimer(P, TimerPeriodic, 10000), EFI_SUCCESS);  // every 1 ms
  ASSERT_EQ(BS()->SetTimer(C, TimerRelative, 5000), EFI_SUCCESS);
  ASSERT_EQ(BS()->SetTimer(C, TimerCancel, 0), EFI_SUCCESS);
  // 999 us are 9990 ticks, ten short of the first period. The cancelled timer was due at 5000, so
  // an empty log also proves the cancellation.
  Fw->Advance(999us);
  EXPECT_TRUE(Log.empty());
  Fw->Advance(2001us);
  // The clock reaches 30000 ticks in one step, yet expiries are handled by due time: periodic at
  // 10000 and 20000, relative at 25000, periodic at 30000, the end point included.
  EXPECT_EQ(Log, (std::vector<std::string>{"periodic@16", "periodic@16", "relative@8", "periodic@16"}));
  EXPECT_EQ(Fw->Now(), 30000u);
  // Stall moves the same clock.
  BS()->Stall(1000);
  // 1000 us are 10000 ticks, which brings the clock to 40000: the fourth period and the fifth
  // entry.
  EXPECT_EQ(Log.back(), "periodic@16");
  EXPECT_EQ(Log.size(), 5u);
}

TEST_F(EventTest, TimerDueWhileRaisedFiresWhenTheLevelDrops) {
  Probe A{this, "timer"};
  EFI_EVENT T = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, A);
  ASSERT_EQ(BS()->SetTimer(T, TimerRelative, 100), EFI_SUCCESS);
  // The timer comes due after 10 us, well within the 100 us stall, but its level equals the raised
  // one, so its notification stays pending.
  EFI_TPL Old = BS()->RaiseTPL(TPL_CALLBACK);
  BS()->Stall(100);
  EXPECT_TRUE(Log.empty());
  BS()->RestoreTPL(Old);
  EXPECT_EQ(Log, (std::vector<std::string>{"timer@8"}));
}

TEST_F(EventTest, WaitForEventAdvancesToTheTimerAndCheckEventConsumes) {
  EFI_EVENT Timer = nullptr;
  // A plain timer event has no notify function; expiry just sets its signalled state, which
  // CheckEvent and WaitForEvent read and clear.
  ASSERT_EQ(BS()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
  Events.push_back(Timer);
  EXPECT_EQ(BS()->CheckEvent(Timer), EFI_NOT_READY);
  ASSERT_EQ(BS()->SetTimer(Timer, TimerRelative, 5 * kTicksPerSecond), EFI_SUCCESS);
  // 99 is no valid index for a list of two, so a result of 1 shows that the wait wrote it.
  UINTN Index = 99;
  EFI_EVENT List[] = {ST()->ConIn->WaitForKey, Timer};
  // No key arrives, so the wait can end only through the second event. It moves the clock to the
  // timer's due time, exactly 5 seconds.
  ASSERT_EQ(BS()->WaitForEvent(2, List, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 1u);
  EXPECT_EQ(Fw->Now(), 5 * kTicksPerSecond);
  EXPECT_EQ(BS()->CheckEvent(Timer), EFI_NOT_READY);  // the wait consumed the signal
  // Signal events cannot be waited on; waits need TPL_APPLICATION.
  Probe A{this, "signal"};
  EFI_EVENT Signal = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, A);
  EXPECT_EQ(BS()->CheckEvent(Signal), EFI_INVALID_PARAMETER);
  EFI_TPL Old = BS()->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(BS()->WaitForEvent(1, &Timer, &Index), EFI_UNSUPPORTED);
  BS()->RestoreTPL(Old);
}

TEST_F(EventTest, GroupMembersAreSignalledTogether) {
  static constexpr EFI_GUID Group = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  Probe A{this, "a"}, B{this, "b"}, Outside{this, "outside"};
  EFI_EVENT EA = nullptr, EB = nullptr;
  ASSERT_EQ(BS()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &A, &Group, &EA), EFI_SUCCESS);
  ASSERT_EQ(BS()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &B, &Group, &EB), EFI_SUCCESS);
  Events.push_back(EA);
  Events.push_back(EB);
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Outside);
  // Signalling one member notifies the whole group. The log shows a before b although EB was
  // signalled, and Outside, at the same level but in no group, stays silent.
  BS()->SignalEvent(EB);
  EXPECT_EQ(Log, (std::vector<std::string>{"a@8", "b@8"}));
}

TEST_F(EventTest, CreateEventRejectsBadArguments) {
  EFI_EVENT Event = nullptr;
  Probe A{this, "x"};
  // Each call breaks one rule: a notify type without a function, a level too high for
  // notifications, two notify kinds at once, an unknown type, no place for the result, and a timer
  // set on an event that is not a timer.
  EXPECT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, Record, &A, &Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, Record, &A, &Event),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS()->CreateEvent(0x1, TPL_CALLBACK, Record, &A, &Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS()->CreateEvent(0, 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS()->SetTimer(ST()->ConIn->WaitForKey, TimerRelative, 1), EFI_INVALID_PARAMETER);
}

TEST_F(EventTest, TplInversionsAreReported) {
  std::vector<std::string> Reports;
  Fw->SetFailureHandler([&](const std::string &Message) { Reports.push_back(Message); });
  EFI_TPL Old = BS()->RaiseTPL(TPL_NOTIFY);
  // Going from 16 to 8 is a lowering, which RaiseTPL must report. The next call is the reverse
  // mistake, a restore to a higher level. The final restore is proper and adds no report.
  BS()->RaiseTPL(TPL_CALLBACK);
  BS()->RestoreTPL(TPL_HIGH_LEVEL);
  BS()->RestoreTPL(Old);
  ASSERT_EQ(Reports.size(), 2u);
  EXPECT_NE(Reports[0].find("RaiseTPL"), std::string::npos);
  EXPECT_NE(Reports[1].find("RestoreTPL"), std::string::npos);
}

TEST_F(EventTest, PollHooksRunOnAdvanceAndCheckEvent) {
  int Calls = 0;
  int Id = Fw->AddPollHook([&] { Calls++; });
  Fw->Advance(1ms);
  int AfterAdvance = Calls;
  // Only growth is checked, so the firmware may poll more than once per call.
  EXPECT_GT(AfterAdvance, 0);
  BS()->CheckEvent(ST()->ConIn->WaitForKey);
  EXPECT_GT(Calls, AfterAdvance);
  // The hook refers to the local Calls, so it must be removed before the test returns.
  Fw->RemovePollHook(Id);
  int Before = Calls;
  Fw->Advance(1ms);
  EXPECT_EQ(Calls, Before);
}

TEST_F(EventTest, RealTimeModeFollowsTheHostClock) {
  Fw->SetRealTime(true);
  Ticks Start = Fw->Now();
  auto Host = std::chrono::steady_clock::now();
  Fw->Advance(20ms);
  auto Elapsed = std::chrono::steady_clock::now() - Host;
  EXPECT_GE(Elapsed, 20ms);
  // 20 ms are 200000 ticks. Both checks are lower bounds because the host may take longer than
  // asked.
  EXPECT_GE(Fw->Now() - Start, 200000u);
  Fw->SetRealTime(false);
}

}  // namespace
}  // namespace hostfw
