/*
 * Carries frames between ports in virtual time. Transmit records a frame, shows it to the taps,
 * applies the impairments and queues it by due time; Pump, run as a poll hook, hands due frames to
 * the attached ports except the sender. Both arm one timer for the queue's earliest frame, so that
 * an advancing clock stops there and polls again. Recording comes before the loss decision, so a
 * capture also holds frames that no port receives.
 */
#include "hostfw/net/Segment.h"

#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace hostfw::net {

Waker::Waker(Firmware &F) : Fw(F) {
  if (Fw.BootServices()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer) != EFI_SUCCESS) {
    Fw.Fail("hostfw::net: cannot create the wake-up timer");
    Timer = nullptr;
  }
}

Waker::~Waker() {
  if (Timer != nullptr && !Fw.BootServicesExited()) {
    Fw.BootServices()->CloseEvent(Timer);
  }
}

void Waker::WakeAt(Ticks Deadline) {
  if (Timer == nullptr || Fw.BootServicesExited()) {
    return;
  }
  if (Deadline == 0) {
    Fw.BootServices()->SetTimer(Timer, TimerCancel, 0);
    return;
  }
  Ticks Now = Fw.Now();
  // A deadline that is now or past is armed one tick ahead: 500 at time 800 gives 1, not a
  // negative difference.
  Fw.BootServices()->SetTimer(Timer, TimerRelative, Deadline > Now ? Deadline - Now : 1);
}

namespace {
std::atomic<unsigned> CaptureCounter{0};
}

Segment::Segment(Firmware &F, std::string N) : Firmware_(F), Name_(std::move(N)), Wake(F) {
  HookId = Firmware_.AddPollHook([this] { Pump(); });
  if (const char *Dir = std::getenv("RAVO_PCAP_DIR"); Dir != nullptr && *Dir != 0) {
    // The process id keeps parallel runs apart, and the counter keeps apart segments of the same
    // name within one process.
    std::string Path = std::string(Dir) + "/" + Name_ + "-" + std::to_string(getpid()) + "-" +
                       std::to_string(CaptureCounter++) + ".pcap";
    std::string Error;
    if (!Capture(Path, &Error)) {
      Firmware_.Fail("hostfw::net: cannot write the capture " + Path + ": " + Error);
    }
  }
}

Segment::~Segment() {
  // The hook captures this, so it must be gone before the members are.
  Firmware_.RemovePollHook(HookId);
  StopCapture();
}

void Segment::Attach(Port *P) {
  if (std::find(Ports.begin(), Ports.end(), P) == Ports.end()) {
    Ports.push_back(P);
  }
}

void Segment::Detach(Port *P) {
  Ports.erase(std::remove(Ports.begin(), Ports.end(), P), Ports.end());
  // Without this, a new port created at the same address would be taken for the sender and miss
  // the frame.
  for (auto &Entry : Queue) {
    if (Entry.second.From == P) {
      Entry.second.From = nullptr;  // still delivered, but the sender is gone
    }
  }
}

void Segment::SetImpairment(const Impairment &I) {
  Imp = I;
  // Seeding again restarts the random sequence, so the same settings and the same traffic give the
  // same losses.
  Random.seed(I.Seed);
}

bool Segment::Capture(const std::string &Path, std::string *Error) {
  StopCapture();
  Dead = pcap_open_dead(DLT_EN10MB, 65535);
  if (Dead == nullptr) {
    if (Error) *Error = "pcap_open_dead failed";
    return false;
  }
  Dumper = pcap_dump_open(Dead, Path.c_str());
  if (Dumper == nullptr) {
    // The reason alone: callers name the file themselves.
    std::string Reason = pcap_geterr(Dead);
    // For the path a.pcap, "a.pcap: Permission denied" becomes "Permission denied".
    if (Reason.rfind(Path + ": ", 0) == 0) Reason.erase(0, Path.size() + 2);
    if (Error) *Error = Reason;
    pcap_close(Dead);
    Dead = nullptr;
    return false;
  }
  CaptureFile = Path;
  return true;
}

void Segment::StopCapture() {
  if (Dumper != nullptr) {
    pcap_dump_close(Dumper);
    Dumper = nullptr;
  }
  if (Dead != nullptr) {
    pcap_close(Dead);
    Dead = nullptr;
  }
}

void Segment::Record(const Frame &F) {
  if (Dumper == nullptr) {
    return;
  }
  Ticks Now = Firmware_.Now();
  pcap_pkthdr Header{};
  Header.ts.tv_sec = static_cast<time_t>(Now / kTicksPerSecond);
  // Ticks are 100 ns, so ten make a microsecond: 12,345,678 ticks become 1 s and 234,567 us.
  Header.ts.tv_usec = static_cast<suseconds_t>((Now % kTicksPerSecond) / 10);
  Header.caplen = static_cast<bpf_u_int32>(F.Bytes.size());
  Header.len = Header.caplen;
  pcap_dump(reinterpret_cast<u_char *>(Dumper), &Header, F.Bytes.data());
  // Flushed per frame, so the file is readable up to the last frame even if the process aborts.
  pcap_dump_flush(Dumper);
}

int Segment::AddTap(Tap T) {
  int Id = NextTap++;
  Taps.emplace(Id, std::move(T));
  return Id;
}

void Segment::RemoveTap(int Id) { Taps.erase(Id); }

void Segment::Enqueue(Port *From, const Frame &F, Ticks Due) {
  // The sequence number in the key keeps frames with the same due time in sending order.
  Queue.emplace(std::make_pair(Due, NextSequence), InFlightFrame{Due, NextSequence, From, F});
  NextSequence++;
}

void Segment::Transmit(Port *From, std::vector<uint8_t> Bytes) {
  Frame F{std::move(Bytes)};
  if (!F.Valid()) {
    return;  // a runt cannot be put on the wire
  }
  Sent++;
  Record(F);
  // Taps are called from a copy, so one may add or remove taps while it runs; a tap removed this
  // way still sees the current frame.
  std::vector<Tap> Observers;
  for (auto &Entry : Taps) {
    Observers.push_back(Entry.second);
  }
  for (auto &Observer : Observers) {
    Observer(From, F);
  }
  std::uniform_real_distribution<double> Chance(0.0, 1.0);
  // Chance stays below 1, so a Loss of 1 drops every frame. A probability of 0 draws no random
  // number.
  if (Imp.Loss > 0 && Chance(Random) < Imp.Loss) {
    Lost++;
    return;
  }
  Ticks Due = Firmware_.Now() + Imp.Delay;
  if (Imp.Reorder > 0 && Chance(Random) < Imp.Reorder) {
    Due += Imp.ReorderDelay;
  }
  Enqueue(From, F, Due);
  if (Imp.Duplicate > 0 && Chance(Random) < Imp.Duplicate) {
    // The copy has the same due time but a later sequence number, so it arrives after the first.
    // It adds to Delivered but not to Sent.
    Enqueue(From, F, Due);
  }
  Wake.WakeAt(Queue.begin()->first.first);
}

void Segment::Pump() {
  // Only frames queued before this round: two ports that answer each other
  // at once must not loop inside one poll.
  uint64_t Limit = NextSequence;
  Ticks Now = Firmware_.Now();
  while (!Queue.empty()) {
    auto It = Queue.begin();
    if (It->first.first > Now) {
      break;
    }
    // With Limit 7, a reply sent from within Deliver gets number 7 or higher and stays queued;
    // once only such frames are due, the round ends.
    auto Next = std::find_if(Queue.begin(), Queue.end(),
                             [&](const auto &E) { return E.first.first <= Now && E.second.Sequence < Limit; });
    if (Next == Queue.end()) {
      break;
    }
    // The frame leaves the queue and the port list is copied before delivery, because a port may
    // transmit, attach or detach from within Deliver.
    InFlightFrame Item = std::move(Next->second);
    Queue.erase(Next);
    std::vector<Port *> Targets = Ports;
    for (Port *P : Targets) {
      // Checked against the live list, so a port that an earlier delivery detached, and perhaps
      // destroyed, is not called.
      if (P == Item.From || std::find(Ports.begin(), Ports.end(), P) == Ports.end()) {
        continue;
      }
      Delivered++;
      P->Deliver(Item.F);
    }
  }
  // Frames held over from this round may already be due; waking at Now + 1 makes the clock move
  // between rounds. An empty queue disarms the timer.
  Wake.WakeAt(Queue.empty() ? 0 : std::max(Queue.begin()->first.first, Now + 1));
}

}  // namespace hostfw::net
