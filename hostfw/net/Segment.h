// A virtual Ethernet segment: a hub joining simulated controllers, scripted
// peers and bridges to real interfaces. Frames travel in virtual time, with
// optional loss, delay, reordering and duplication, and every frame that
// enters the segment can be captured to a pcap file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hostfw/Firmware.h"
#include "hostfw/net/Frame.h"

typedef struct pcap pcap_t;
typedef struct pcap_dumper pcap_dumper_t;

namespace hostfw::net {

// Wakes the virtual clock at a deadline: an armed timer makes Advance and
// WaitForEvent stop there and run the poll hooks.
class Waker {
 public:
  explicit Waker(Firmware &Fw);
  ~Waker();
  Waker(const Waker &) = delete;
  Waker &operator=(const Waker &) = delete;
  // Arms for the deadline (absolute ticks); 0 disarms.
  void WakeAt(Ticks Deadline);

 private:
  Firmware &Fw;
  EFI_EVENT Timer = nullptr;
};

// Anything attached to a segment.
class Port {
 public:
  virtual ~Port() = default;
  // A frame arriving from the segment, never one this port sent. Called
  // from the segment's poll hook; the port copies what it keeps.
  virtual void Deliver(const Frame &F) = 0;
  virtual std::string PortName() const { return "port"; }
};

struct Impairment {
  double Loss = 0;  // probability a frame is dropped
  double Duplicate = 0;  // probability a frame is delivered twice
  double Reorder = 0;  // probability a frame is held back by ReorderDelay
  Ticks Delay = 0;  // added to every frame
  Ticks ReorderDelay = 10 * 10000;  // 10 ms
  uint32_t Seed = 1;  // the impairments are reproducible per seed
};

class Segment {
 public:
  // With RAVO_PCAP_DIR set in the environment every segment captures to
  // <dir>/<name>-<pid>-<n>.pcap from its creation.
  explicit Segment(Firmware &Fw, std::string Name = "segment");
  ~Segment();
  Segment(const Segment &) = delete;
  Segment &operator=(const Segment &) = delete;

  Firmware &Fw() { return Firmware_; }
  const std::string &Name() const { return Name_; }

  void Attach(Port *P);
  void Detach(Port *P);

  // Puts a frame on the wire from From (null: from nowhere, reaches every
  // port). It is captured now and delivered from a later poll.
  void Transmit(Port *From, std::vector<uint8_t> Bytes);

  void SetImpairment(const Impairment &I);

  // Starts (or restarts into a new file) capture; false with the reason
  // (without the file name) in *Error when the file cannot be written.
  bool Capture(const std::string &Path, std::string *Error = nullptr);
  void StopCapture();
  const std::string &CapturePath() const { return CaptureFile; }

  // Observers of every frame as it enters the wire.
  using Tap = std::function<void(const Port *From, const Frame &F)>;
  int AddTap(Tap T);
  void RemoveTap(int Id);

  uint64_t FramesSent() const { return Sent; }
  uint64_t FramesDelivered() const { return Delivered; }
  uint64_t FramesLost() const { return Lost; }
  size_t InFlight() const { return Queue.size(); }

  // Delivers the frames that are due; run from the poll hook.
  void Pump();

 private:
  struct InFlightFrame {
    Ticks Due;
    uint64_t Sequence;
    Port *From;
    Frame F;
  };
  void Enqueue(Port *From, const Frame &F, Ticks Due);
  void Record(const Frame &F);

  Firmware &Firmware_;
  std::string Name_;
  std::vector<Port *> Ports;
  std::multimap<std::pair<Ticks, uint64_t>, InFlightFrame> Queue;
  uint64_t NextSequence = 0;
  Impairment Imp;
  std::mt19937 Random{1};
  std::map<int, Tap> Taps;
  int NextTap = 1;
  int HookId = 0;
  Waker Wake;
  pcap_t *Dead = nullptr;
  pcap_dumper_t *Dumper = nullptr;
  std::string CaptureFile;
  uint64_t Sent = 0;
  uint64_t Delivered = 0;
  uint64_t Lost = 0;
};

}  // namespace hostfw::net
