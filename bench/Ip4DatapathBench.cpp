// Per-datagram cost of the IPv4 datapath through EFI_IP4_PROTOCOL on the
// simulator, over a zero-latency segment: transmit (one frame, and 64 KiB
// in fragments) and receive-and-deliver (whole, and reassembled). Reports
// nanoseconds, pool allocations and payload bytes copied per datagram.
//
// The simulated controller's own work (frame copies onto and off the
// wire, its queues) is part of the time. Copies are counted by wrapping
// CopyMem at link time: a copy counts when its source lies in payload
// memory, that is a user's transmit buffer, which reaches the driver
// through NetBufferOverFragmentsIn or NetBufferFromFragments(In) (also
// wrapped), or a received frame, recorded as the controller hands it to
// the link. The wait for a completion polls the child, as a consumer does.
#include <benchmark/benchmark.h>

#include <algorithm>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/ravonet/Ip4World.h"

namespace {

using namespace ip4world;

struct Range {
  const UINT8 *Begin;
  const UINT8 *End;
};
std::vector<Range> PayloadMemory;
uint64_t PayloadBytesCopied = 0;
uint64_t AllBytesCopied = 0;
bool Counting = false;

}  // namespace

// The real functions and their wrappers (linked with --wrap).
extern "C" VOID *__real__Z7CopyMemPvPKvm(VOID *Destination, const VOID *Source, UINTN Length);
extern "C" VOID *__wrap__Z7CopyMemPvPKvm(VOID *Destination, const VOID *Source, UINTN Length) {
  if (Counting) {
    AllBytesCopied += Length;
    const auto *From = static_cast<const UINT8 *>(Source);
    for (const Range &R : PayloadMemory) {
      if (From >= R.Begin && From < R.End) {
        const UINT8 *Stop = std::min(From + Length, R.End);
        PayloadBytesCopied += (uint64_t)(Stop - From);
        break;
      }
    }
  }
  return __real__Z7CopyMemPvPKvm(Destination, Source, Length);
}

namespace {

// A user's fragments, payload memory while the copies are counted.
void RecordPayload(const NetFragment *Fragment, UINT32 Count) {
  if (!Counting) {
    return;
  }
  for (UINT32 Index = 0; Index < Count; Index++) {
    PayloadMemory.push_back({Fragment[Index].Bulk, Fragment[Index].Bulk + Fragment[Index].Len});
  }
}

}  // namespace

extern "C" NetBuffer *__real__Z22NetBufferFromFragmentsPK11NetFragmentjjjPFvPvES2_(
    const NetFragment *ExtFragment, UINT32 ExtNum, UINT32 HeadSpace, UINT32 HeadLen, NetBufferFreeFunction ExtFree,
    VOID *Arg);
extern "C" NetBuffer *__wrap__Z22NetBufferFromFragmentsPK11NetFragmentjjjPFvPvES2_(
    const NetFragment *ExtFragment, UINT32 ExtNum, UINT32 HeadSpace, UINT32 HeadLen, NetBufferFreeFunction ExtFree,
    VOID *Arg) {
  RecordPayload(ExtFragment, ExtNum);
  return __real__Z22NetBufferFromFragmentsPK11NetFragmentjjjPFvPvES2_(ExtFragment, ExtNum, HeadSpace, HeadLen,
                                                                        ExtFree, Arg);
}

extern "C" NetBuffer *__real__Z24NetBufferFromFragmentsInPvmPK11NetFragmentjjjPFvS_ES_(
    VOID *Memory, UINTN Size, const NetFragment *ExtFragment, UINT32 ExtNum, UINT32 HeadSpace, UINT32 HeadLen,
    NetBufferFreeFunction ExtFree, VOID *Arg);
extern "C" NetBuffer *__wrap__Z24NetBufferFromFragmentsInPvmPK11NetFragmentjjjPFvS_ES_(
    VOID *Memory, UINTN Size, const NetFragment *ExtFragment, UINT32 ExtNum, UINT32 HeadSpace, UINT32 HeadLen,
    NetBufferFreeFunction ExtFree, VOID *Arg) {
  RecordPayload(ExtFragment, ExtNum);
  return __real__Z24NetBufferFromFragmentsInPvmPK11NetFragmentjjjPFvS_ES_(Memory, Size, ExtFragment, ExtNum,
                                                                           HeadSpace, HeadLen, ExtFree, Arg);
}

extern "C" NetBuffer *__real__Z24NetBufferOverFragmentsInPvPK11NetFragmentjjPFvS_ES_(
    VOID *Memory, const NetFragment *Fragment, UINT32 Count, UINT32 HeadSpace, NetBufferFreeFunction Free,
    VOID *Arg);
extern "C" NetBuffer *__wrap__Z24NetBufferOverFragmentsInPvPK11NetFragmentjjPFvS_ES_(
    VOID *Memory, const NetFragment *Fragment, UINT32 Count, UINT32 HeadSpace, NetBufferFreeFunction Free,
    VOID *Arg) {
  RecordPayload(Fragment, Count);
  return __real__Z24NetBufferOverFragmentsInPvPK11NetFragmentjjPFvS_ES_(Memory, Fragment, Count, HeadSpace,
                                                                        Free, Arg);
}

namespace {

// The controller's receive: every frame it hands to the link is payload
// memory from its media header on.
decltype(EFI_SIMPLE_NETWORK_PROTOCOL::Receive) ControllerReceive = nullptr;
EFI_STATUS EFIAPI RecordingReceive(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize, UINTN *BufferSize,
                                   VOID *Buffer, EFI_MAC_ADDRESS *SrcAddr, EFI_MAC_ADDRESS *DestAddr,
                                   UINT16 *Protocol) {
  EFI_STATUS Status = ControllerReceive(This, HeaderSize, BufferSize, Buffer, SrcAddr, DestAddr, Protocol);
  if (Status == EFI_SUCCESS && Counting) {
    const auto *Frame = static_cast<const UINT8 *>(Buffer);
    PayloadMemory.push_back({Frame + 14, Frame + *BufferSize});
  }
  return Status;
}

constexpr UINT32 kA = Ip(10, 0, 0, 1);
constexpr UINT32 kB = Ip(10, 0, 0, 2);
constexpr UINT32 kPeer = Ip(10, 0, 0, 9);

struct Row {
  double Ns = 0;
  double Allocations = 0;
  double PayloadCopied = 0;
  double AllCopied = 0;
  double Frames = 0;
};
std::map<std::string, Row> &Rows() {
  static std::map<std::string, Row> Table;
  return Table;
}

void Report(benchmark::State &State, const std::string &Name, uint64_t Allocations, uint64_t Frames) {
  double N = (double)State.iterations();
  State.counters["allocs/dgram"] = (double)Allocations / N;
  State.counters["payload_copied/dgram"] = (double)PayloadBytesCopied / N;
  State.counters["frames/dgram"] = (double)Frames / N;
  Row &R = Rows()[Name];
  R.Allocations = (double)Allocations / N;
  R.PayloadCopied = (double)PayloadBytesCopied / N;
  R.AllCopied = (double)AllBytesCopied / N;
  R.Frames = (double)Frames / N;
}

void StartCounting() {
  PayloadMemory.clear();
  PayloadBytesCopied = 0;
  AllBytesCopied = 0;
  Counting = true;
}

// Transmit from a child to a scripted peer that only collects frames.
void BM_Transmit(benchmark::State &State) {
  const size_t Size = (size_t)State.range(0);
  World W(1500, 1);
  Child A = W.Configured(0, kA);
  hostfw::net::Peer *Remote = W.AddPeer(kPeer);
  TxBuffer Tx;
  Tx.Set(kPeer, Pattern(Size, 1));
  Token *T = W.NewToken();
  T->T.Packet.TxData = &Tx.Tx;
  // Resolve the peer first.
  A.Ip4->Transmit(A.Ip4, &T->T);
  W.RunUntil([&] { return T->Signals > 0; });
  Remote->Clear();

  uint64_t Allocations = W.Fw->AllocationCount();
  uint64_t Frames = W.Nics[0]->FramesSent();
  StartCounting();
  for (auto _ : State) {
    PayloadMemory.clear();
    T->Signals = 0;
    if (A.Ip4->Transmit(A.Ip4, &T->T) != EFI_SUCCESS) {
      State.SkipWithError("transmit failed");
      break;
    }
    // As a consumer waits: it polls its child, whose link polls the NIC.
    while (T->Signals == 0) {
      (void)A.Ip4->Poll(A.Ip4);
      W.Fw->Poll();
    }
    Remote->Clear();
  }
  Counting = false;
  Report(State, "transmit " + std::to_string(Size), W.Fw->AllocationCount() - Allocations,
         W.Nics[0]->FramesSent() - Frames);
  State.SetItemsProcessed(State.iterations());
}

// Receive and deliver: the peer sends prebuilt frames to host B, whose
// child takes each datagram with a posted token and recycles it.
void BM_Receive(benchmark::State &State) {
  const size_t Size = (size_t)State.range(0);
  World W(1500, 1);
  Child B = W.Configured(0, kB);
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = W.Hosts[0].Nic->Snp();
  ControllerReceive = Snp->Receive;
  Snp->Receive = RecordingReceive;
  hostfw::net::Peer *Remote = W.AddPeer(kPeer);
  Mac BMac = W.Hosts[0].Nic->Address();
  std::vector<uint8_t> Data = Pattern(Size, 2);
  std::vector<std::vector<uint8_t>> Frames;
  for (size_t Offset = 0; Offset < Size; Offset += 1480) {
    RawIp Piece;
    Piece.Source = kPeer;
    Piece.Destination = kB;
    size_t Len = std::min<size_t>(1480, Size - Offset);
    Piece.Fragmentation = (uint16_t)((Offset / 8) | (Offset + Len < Size ? 0x2000 : 0));
    Frames.push_back(Piece.Build({Data.begin() + (long)Offset, Data.begin() + (long)(Offset + Len)}));
  }
  Token *Rx = W.NewToken();

  uint64_t Allocations = W.Fw->AllocationCount();
  StartCounting();
  for (auto _ : State) {
    PayloadMemory.clear();
    Rx->Signals = 0;
    if (B.Ip4->Receive(B.Ip4, &Rx->T) != EFI_SUCCESS) {
      State.SkipWithError("receive failed");
      break;
    }
    for (const std::vector<uint8_t> &F : Frames) {
      Remote->SendEthernet(BMac, 0x0800, F);
    }
    while (Rx->Signals == 0) {
      (void)B.Ip4->Poll(B.Ip4);
      W.Fw->Poll();
    }
    if (Rx->T.Status != EFI_SUCCESS || Rx->T.Packet.RxData->DataLength != Size) {
      State.SkipWithError("bad delivery");
      break;
    }
    W.BS()->SignalEvent(Rx->T.Packet.RxData->RecycleSignal);
  }
  Counting = false;
  Snp->Receive = ControllerReceive;
  Report(State, (Frames.size() > 1 ? "receive reassembled " : "receive whole ") + std::to_string(Size),
         W.Fw->AllocationCount() - Allocations, Frames.size() * State.iterations());
  State.SetItemsProcessed(State.iterations());
}

BENCHMARK(BM_Transmit)->Arg(1472)->Arg(65515)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Receive)->Arg(1472)->Arg(65515)->Unit(benchmark::kMicrosecond);

class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &Reports) override {
    ConsoleReporter::ReportRuns(Reports);
    for (const Run &R : Reports) {
      std::string Name = R.benchmark_name();
      std::string Key = (Name.find("Transmit") != std::string::npos ? "transmit " : "");
      for (auto &[Label, Row] : Rows()) {
        std::string Size = Name.substr(Name.find('/') + 1);
        if (Label.size() >= Size.size() && Label.compare(Label.size() - Size.size(), Size.size(), Size) == 0 &&
            (Label.rfind("transmit", 0) == 0) == (Key == "transmit ")) {
          Row.Ns = R.GetAdjustedRealTime() * 1000.0;  // microseconds to ns
        }
      }
    }
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  TableReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  std::printf("\nIPv4 datapath, per datagram (simulated controller included in the time)\n");
  std::printf("%-26s %12s %8s %8s %14s %12s\n", "case", "ns", "frames", "allocs", "payload copied",
              "all CopyMem");
  for (const auto &[Label, R] : Rows()) {
    std::printf("%-26s %12.0f %8.1f %8.1f %14.1f %12.1f\n", Label.c_str(), R.Ns, R.Frames, R.Allocations,
                R.PayloadCopied, R.AllCopied);
  }
  std::printf(
      "\npayload copied: bytes CopyMem read from a user's transmit buffer or a received frame.\n"
      "The simulated controller's MNP and SNP driver run the product's code too: a sent frame's\n"
      "bytes are its copy into the controller's transmit buffer, not the IPv4 driver's (the\n"
      "IPv4 driver copies none: datapath_bench, over a link that copies nothing, shows 0).\n"
      "A received frame becomes one block over the link's own buffer: nothing of it is gathered.\n"
      "all CopyMem: every byte product code copied, headers and packet records included.\n");
  benchmark::Shutdown();
  return 0;
}
