// Throughput of the runtime's memory primitives (CopyMem, SetMem,
// CompareMem) beside the host C library's memcpy, memset and memcmp on the
// same bytes, for sizes from a header to a kernel's worth, with source and
// destination aligned alike and one byte apart (the shifted path). Prints
// Google Benchmark's lines, then one table of GB/s and the ratio to the C
// library.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "runtime/Memory.h"

namespace {

constexpr int64_t kSizes[] = {64, 1500, 65536, 4 << 20};

constexpr size_t kArea = (size_t)(4 << 20) + 64;

// Areas of the largest size, 64-byte aligned, filled with irregular bytes:
// the target of copies and fills, their source, and for compares two more
// that hold the source's bytes, aligned alike and one byte on, so that
// every compare runs to the end.
struct Areas {
  std::vector<UINT8> Storage;
  UINT8 *Target;
  UINT8 *Source;
  UINT8 *Same[2];
  Areas() : Storage(4 * kArea + 64) {
    auto Base = reinterpret_cast<uintptr_t>(Storage.data());
    Target = reinterpret_cast<UINT8 *>((Base + 63) & ~uintptr_t{63});
    Source = Target + kArea;
    Same[0] = Source + kArea;
    Same[1] = Same[0] + kArea;
    for (size_t Index = 0; Index + 1 < kArea; Index++) {
      Source[Index] = Same[0][Index] = Same[1][Index + 1] = (UINT8)(Index * 131 + 7);
    }
  }
};

Areas &Data() {
  static Areas Instance;
  return Instance;
}

enum Op { Copy, Fill, Compare };

// State.range(0): bytes; range(1): 1 for the product, 0 for the C library;
// range(2): bytes the source is moved off the destination's alignment.
template <Op Kind>
void BM_Memory(benchmark::State &State) {
  const size_t Len = (size_t)State.range(0);
  const bool Product = State.range(1) != 0;
  const size_t Skew = (size_t)State.range(2);
  UINT8 *To = Data().Target;
  UINT8 *From = Data().Source + Skew;
  const UINT8 *Same = Data().Same[Skew];
  for (auto _ : State) {
    benchmark::DoNotOptimize(To);
    benchmark::DoNotOptimize(From);
    if (Kind == Copy) {
      Product ? CopyMem(To, From, Len) : std::memmove(To, From, Len);
    } else if (Kind == Fill) {
      Product ? SetMem(To + Skew, Len, 0x5A) : std::memset(To + Skew, 0x5A, Len);
    } else {
      INTN Result = Product ? CompareMem(Data().Source, Same + Skew, Len) : std::memcmp(Data().Source, Same + Skew, Len);
      if (Result != 0) {
        State.SkipWithError("the areas differ");
        break;
      }
    }
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)Len);
}

void Arguments(benchmark::internal::Benchmark *B) {
  for (int64_t Size : kSizes) {
    for (int64_t Skew : {0, 1}) {
      for (int64_t Product : {1, 0}) {
        B->Args({Size, Product, Skew});
      }
    }
  }
}

BENCHMARK_TEMPLATE(BM_Memory, Copy)->Apply(Arguments);
BENCHMARK_TEMPLATE(BM_Memory, Fill)->Apply(Arguments);
BENCHMARK_TEMPLATE(BM_Memory, Compare)->Apply(Arguments);

// Collects bytes per second by (operation, size, skew, product).
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &Reports) override {
    ConsoleReporter::ReportRuns(Reports);
    for (const Run &R : Reports) {
      auto It = R.counters.find("bytes_per_second");
      if (It != R.counters.end()) {
        Rates[R.benchmark_name()] = It->second.value;
      }
    }
  }
  std::map<std::string, double> Rates;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  TableReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  std::printf("\nGB/s, the runtime's primitive against the host C library (same bytes, same run)\n");
  std::printf("%-10s %9s %6s %10s %10s %7s\n", "operation", "bytes", "skew", "runtime", "C library", "ratio");
  const std::pair<const char *, const char *> Ops[] = {
      {"copy", "BM_Memory<Copy>"}, {"fill", "BM_Memory<Fill>"}, {"compare", "BM_Memory<Compare>"}};
  for (const auto &[Label, Name] : Ops) {
    for (int64_t Size : kSizes) {
      for (int Skew : {0, 1}) {
        std::string Key = std::string(Name) + "/" + std::to_string(Size);
        double Ours = Reporter.Rates[Key + "/1/" + std::to_string(Skew)];
        double Libc = Reporter.Rates[Key + "/0/" + std::to_string(Skew)];
        if (Ours == 0 || Libc == 0) {
          continue;
        }
        std::printf("%-10s %9lld %6d %10.2f %10.2f %6.2fx\n", Label, (long long)Size, Skew, Ours / 1e9, Libc / 1e9,
                    Ours / Libc);
      }
    }
  }
  return 0;
}
