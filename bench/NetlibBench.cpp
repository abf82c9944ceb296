// Throughput of the Internet checksum against memcpy of the same bytes (the
// physical reference) and lwIP's inet_chksum (a peer implementation), and
// the per-call cost of the buffer operations of the data path. Prints
// Google Benchmark's own lines, then one summary table with the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <lwip/inet_chksum.h>
}

#include "bench/BenchFirmware.h"
#include "netlib/NetBuffer.h"
#include "netlib/NetBufferOps.h"
#include "netlib/NetChecksum.h"

namespace {

// 65535 is the largest length BM_LwipInetChksum can pass, because it narrows the size to u16_t;
// 65536 would turn into 0. PrintTable walks the same list, so a size added here gets its own row.
constexpr int kSizes[] = {20, 64, 576, 1500, 9000, 65535};
constexpr UINT32 kHeadSpace = 60;
constexpr UINT32 kFrameSize = 1500;

// Source and destination for every size, 64-byte aligned, filled with bytes
// that are neither zero nor regular.
struct Buffers {
  // Owns the bytes; Source and Dest point into it, so a copied Buffers would still point at the
  // storage of the first one.
  std::vector<UINT8> Storage;
  UINT8 *Source;
  UINT8 *Dest;
  // Two regions of 65536 bytes plus 128 spare ones: rounding up to the alignment skips at most 63
  // bytes, so the end of Dest stays inside Storage.
  Buffers() : Storage(2 * 65536 + 128) {
    for (size_t Index = 0; Index < Storage.size(); Index++) {
      Storage[Index] = (UINT8)(Index * 131 + 7);
    }
    auto Base = reinterpret_cast<uintptr_t>(Storage.data());
    // Rounds up to the next multiple of 64: an address ending in 0x10 becomes 0x4F after the
    // addition and 0x40 after the mask. Dest lies 65536 bytes further and so has the same
    // alignment.
    Source = reinterpret_cast<UINT8 *>((Base + 63) & ~uintptr_t{63});
    Dest = Source + 65536;
  }
};

// Built on the first call. The benchmarks call it ahead of their timing loops, so filling the
// storage is not measured.
Buffers &Data() {
  static Buffers Instance;
  return Instance;
}

// Handed over as the free routine of the fragments: their bytes belong to the static Buffers and
// must outlive each NetBuffer.
VOID EFIAPI IgnoreFree(VOID *) {}

void BM_NetBlockChecksum(benchmark::State &State) {
  const UINT32 Len = (UINT32)State.range(0);
  const UINT8 *Source = Data().Source;
  for (auto _ : State) {
    // Makes the compiler assume that the pointer and the bytes behind it may have changed;
    // otherwise it could compute the sum once and move it out of the loop.
    benchmark::DoNotOptimize(Source);
    UINT16 Sum = NetBlockChecksum(Source, Len);
    benchmark::DoNotOptimize(Sum);
  }
  // Gives the run its bytes_per_second counter, which TableReporter picks up for the table.
  State.SetBytesProcessed((int64_t)State.iterations() * Len);
}

// The transmit shape: an empty head-room block op in front of the data.
void BM_NetBufferChecksum(benchmark::State &State) {
  const UINT32 Len = (UINT32)State.range(0);
  NetFragment Fragment = {Len, Data().Source};
  // Built once outside the loop, so the time covers the summing and not the construction.
  NetBuffer *Nbuf = NetBufferFromFragments(&Fragment, 1, kHeadSpace, 0, IgnoreFree, nullptr);
  if (Nbuf == nullptr) {
    // Marks the run as failed: ReportRuns skips it, and its column in the table then shows 0.00.
    State.SkipWithError("out of memory");
    return;
  }
  for (auto _ : State) {
    benchmark::DoNotOptimize(Nbuf);
    UINT16 Sum = NetBufferChecksum(Nbuf);
    benchmark::DoNotOptimize(Sum);
  }
  State.SetBytesProcessed((int64_t)State.iterations() * Len);
  NetBufferRelease(Nbuf);
}

void BM_LwipInetChksum(benchmark::State &State) {
  const u16_t Len = (u16_t)State.range(0);
  const UINT8 *Source = Data().Source;
  for (auto _ : State) {
    benchmark::DoNotOptimize(Source);
    u16_t Sum = inet_chksum(Source, Len);
    benchmark::DoNotOptimize(Sum);
  }
  State.SetBytesProcessed((int64_t)State.iterations() * Len);
}

void BM_Memcpy(benchmark::State &State) {
  const size_t Len = (size_t)State.range(0);
  UINT8 *Source = Data().Source;
  UINT8 *Dest = Data().Dest;
  for (auto _ : State) {
    benchmark::DoNotOptimize(Source);
    std::memcpy(Dest, Source, Len);
    // Nothing reads Dest, so without this barrier the compiler could drop the copy as dead stores.
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)Len);
}

// Each Arg appends its value to the benchmark's name, as in "BM_Memcpy/1500"; PrintTable rebuilds
// exactly that string to find the result.
void ChecksumSizes(benchmark::internal::Benchmark *Bench) {
  for (int Size : kSizes) {
    Bench->Arg(Size);
  }
}

BENCHMARK(BM_NetBlockChecksum)->Apply(ChecksumSizes);
BENCHMARK(BM_NetBufferChecksum)->Apply(ChecksumSizes);
BENCHMARK(BM_LwipInetChksum)->Apply(ChecksumSizes);
BENCHMARK(BM_Memcpy)->Apply(ChecksumSizes);

// Per call, each with the release that undoes it.
void BM_NetBufferFromFragments(benchmark::State &State) {
  NetFragment Fragment = {kFrameSize, Data().Source};
  for (auto _ : State) {
    NetBuffer *Nbuf = NetBufferFromFragments(&Fragment, 1, kHeadSpace, 0, IgnoreFree, nullptr);
    benchmark::DoNotOptimize(Nbuf);
    NetBufferRelease(Nbuf);
  }
}

void BM_NetBufferGetFragment(benchmark::State &State) {
  NetFragment Fragment = {kFrameSize, Data().Source};
  // One source serves the whole run. Each child is released inside the loop, and the source after
  // it.
  NetBuffer *Source = NetBufferFromFragments(&Fragment, 1, kHeadSpace, 0, IgnoreFree, nullptr);
  for (auto _ : State) {
    NetBuffer *Child = NetBufferGetFragment(Source, 0, 1480, kHeadSpace);
    benchmark::DoNotOptimize(Child);
    NetBufferRelease(Child);
  }
  NetBufferRelease(Source);
}

void BM_NetBufferClone(benchmark::State &State) {
  NetFragment Fragment = {kFrameSize, Data().Source};
  NetBuffer *Source = NetBufferFromFragments(&Fragment, 1, kHeadSpace, 0, IgnoreFree, nullptr);
  for (auto _ : State) {
    NetBuffer *Clone = NetBufferClone(Source);
    benchmark::DoNotOptimize(Clone);
    NetBufferRelease(Clone);
  }
  NetBufferRelease(Source);
}

// Registered without sizes, so these names carry no "/size" suffix and PrintTable looks them up as
// they are.
BENCHMARK(BM_NetBufferFromFragments);
BENCHMARK(BM_NetBufferGetFragment);
BENCHMARK(BM_NetBufferClone);

// Shows the usual console lines and keeps the throughput of every run.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> BytesPerSecond;
  std::map<std::string, double> NanosPerCall;

  void ReportRuns(const std::vector<Run> &Runs) override {
    ConsoleReporter::ReportRuns(Runs);
    for (const Run &R : Runs) {
      // Aggregates such as the mean over repetitions are left out, as are failed runs. Among
      // repetitions of the same name the last one stays in the maps.
      if (R.error_occurred || R.run_type != Run::RT_Iteration) {
        continue;
      }
      std::string Name = R.benchmark_name();
      auto Found = R.counters.find("bytes_per_second");
      if (Found != R.counters.end()) {
        BytesPerSecond[Name] = Found->second.value;
      }
      // The adjusted time is per iteration in the run's own unit, and the multiplier is the number
      // of such units in a second: 2.5 us gives 2.5 * 1e9 / 1e6 = 2500 ns.
      NanosPerCall[Name] = R.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(R.time_unit);
    }
  }
};

// A benchmark that was filtered out on the command line or failed has no entry; 0.0 lets the table
// print all the same.
double Get(const std::map<std::string, double> &Table, const std::string &Name) {
  auto Found = Table.find(Name);
  return Found == Table.end() ? 0.0 : Found->second;
}

// A missing divisor yields 0 instead of infinity, which PrintTable then counts as a goal not
// reached.
double Ratio(double A, double B) {
  return B > 0.0 ? A / B : 0.0;
}

void PrintTable(const TableReporter &Reporter) {
  std::printf("\nChecksum throughput in GB/s (1 GB = 1e9 bytes), ratios of throughput\n");
  std::printf("%7s %10s %10s %10s %10s | %9s %9s | %9s %9s\n", "bytes", "Block", "Buffer", "lwIP", "memcpy",
              "Block/lwIP", "Buf/lwIP", "Block/mcpy", "Buf/mcpy");
  bool GoalMet = true;
  for (int Size : kSizes) {
    std::string Arg = "/" + std::to_string(Size);
    double Block = Get(Reporter.BytesPerSecond, "BM_NetBlockChecksum" + Arg) / 1e9;
    double Buffer = Get(Reporter.BytesPerSecond, "BM_NetBufferChecksum" + Arg) / 1e9;
    double Lwip = Get(Reporter.BytesPerSecond, "BM_LwipInetChksum" + Arg) / 1e9;
    double Copy = Get(Reporter.BytesPerSecond, "BM_Memcpy" + Arg) / 1e9;
    std::printf("%7d %10.2f %10.2f %10.2f %10.2f | %9.2fx %8.2fx | %9.2fx %8.2fx\n", Size, Block, Buffer,
                Lwip, Copy, Ratio(Block, Lwip), Ratio(Buffer, Lwip), Ratio(Block, Copy), Ratio(Buffer, Copy));
    // Both checksums must reach the factor at 1500, 9000 and 65535 bytes: 30 GB/s against 16 is
    // 1.88 and misses it. The verdict is only printed; the exit code does not depend on it.
    if (Size >= 1500 && (Ratio(Block, Lwip) < 2.0 || Ratio(Buffer, Lwip) < 2.0)) {
      GoalMet = false;
    }
  }
  std::printf("Goal (at 1500 bytes and above, at least 2x lwIP): %s\n", GoalMet ? "met" : "NOT met");

  std::printf("\nPer call (with the release that undoes it), %u-byte frame, %u bytes of head room\n",
              kFrameSize, kHeadSpace);
  for (const char *Name : {"BM_NetBufferFromFragments", "BM_NetBufferGetFragment", "BM_NetBufferClone"}) {
    // Skips the "BM_" prefix.
    std::printf("  %-28s %8.1f ns\n", Name + 3, Get(Reporter.NanosPerCall, Name));
  }
}

}  // namespace

int main(int argc, char **argv) {
  BenchFirmwareInitialize();
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so anything left is a mistyped option.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  TableReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  PrintTable(Reporter);
  benchmark::Shutdown();
  return 0;
}
