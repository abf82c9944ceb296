// Task priority levels, events, timers, the virtual clock and the poll
// hooks simulated devices move frames in.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "hostfw/Memory.h"

namespace hostfw {

inline constexpr uint32_t kEventMagic = 0x45564E54;  // "EVNT"

class FirmwareEvents : public FirmwareMemory {
 public:
  // The record behind an EFI_EVENT.
  struct Event {
    uint32_t Magic = kEventMagic;
    UINT32 Type = 0;
    EFI_TPL NotifyTpl = 0;
    EFI_EVENT_NOTIFY Notify = nullptr;
    VOID *Context = nullptr;
    bool HasGroup = false;
    EFI_GUID Group{};
    bool Signaled = false;
    bool Queued = false;
    bool Closed = false;
    bool Armed = false;
    Ticks Due = 0;
    Ticks Period = 0;
    uint64_t ArmOrder = 0;
  };

  EFI_TPL CurrentTpl() const { return Tpl; }
  Ticks Now();
  // Moves virtual time forward, firing due timers in time order at their
  // TPL and running the poll hooks at every step.
  void Advance(std::chrono::nanoseconds Duration);
  void AdvanceTicks(Ticks Duration);
  // Runs the poll hooks and fires timers that are due, without moving time.
  void Poll();
  // Hooks run on every Advance step, WaitForEvent round and CheckEvent.
  using PollHook = std::function<void()>;
  int AddPollHook(PollHook Hook);
  void RemovePollHook(int Id);
  void SetRealTime(bool On);
  bool RealTime() const { return RealTimeMode; }
  size_t LiveEvents() const { return EventSet.size(); }

 protected:
  explicit FirmwareEvents(const Options &Opts) : FirmwareMemory(Opts) {}

  // A service that may not run above Max is reported when it does.
  void CheckTplAtMost(EFI_TPL Max, const char *Name);
  EFI_TPL Raise(EFI_TPL NewTpl);
  void Restore(EFI_TPL OldTpl);
  void DispatchAbove(EFI_TPL Level);
  Event *FindEvent(EFI_EVENT Handle) const;
  EFI_STATUS NewEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, const VOID *Context,
                      const EFI_GUID *Group, EFI_EVENT *Out);
  void Signal(Event *E);
  void QueueNotify(Event *E);
  EFI_STATUS DoSignal(EFI_EVENT Handle);
  EFI_STATUS DoCheck(EFI_EVENT Handle);
  EFI_STATUS DoSetTimer(EFI_EVENT Handle, EFI_TIMER_DELAY Type, UINT64 Trigger);
  void RunPollHooks();
  bool FireOneDueTimer(Ticks Limit);
  void MoveTo(Ticks Target);
  void SyncRealTime();

  EFI_TPL Tpl = TPL_APPLICATION;
  std::vector<std::unique_ptr<Event>> AllEvents;  // closed events stay until power-off
  std::set<Event *> EventSet;
  std::map<EFI_TPL, std::deque<Event *>> Pending;
  uint64_t ArmSequence = 0;
  Ticks Clock = 0;
  bool RealTimeMode = false;
  std::chrono::steady_clock::time_point RealBase;
  Ticks RealBaseTicks = 0;
  std::map<int, PollHook> PollHooks;
  int NextPollId = 1;
  bool InPoll = false;
};

}  // namespace hostfw
