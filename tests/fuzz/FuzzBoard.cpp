/*
 * Turns misuse reported by the simulated firmware, and allocations left behind, into one outcome:
 * a message on stderr naming the target, then an abort in Finding.
 */
#include "tests/fuzz/FuzzBoard.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

hostfw::Options BoardOptions() {
  hostfw::Options Opts;
  Opts.MemorySize = 64ull << 20;
  Opts.QuarantineBytes = 0;
  return Opts;
}

std::unique_ptr<hostfw::Firmware> PowerOn(const char *Target, const hostfw::Options &Opts) {
  auto Fw = std::make_unique<hostfw::Firmware>(Opts);
  // The lambda keeps the pointer, not a copy of the text, so Target must outlive the board.
  Fw->SetFailureHandler([Target](const std::string &Message) { Finding(Target, ("hostfw: " + Message).c_str()); });
  return Fw;
}

void CheckNoLeaks(hostfw::Firmware &Fw, const char *Target) {
  if (!Fw.LeakFree()) {
    std::fprintf(stderr, "%s: the input leaked\n%s", Target, Fw.LeakReport().c_str());
    Finding(Target, "leak");
  }
}

// Where Touch leaves its sum, so that the reads are not optimised away.
volatile uint8_t gTouchSink;

// With Size 0 nothing is read, so Data may then be null.
void Touch(const void *Data, size_t Size) {
  uint8_t Sum = 0;
  for (size_t I = 0; I < Size; I++) {
    Sum ^= static_cast<const uint8_t *>(Data)[I];
  }
  gTouchSink = Sum;
}

void Finding(const char *Target, const char *Message) {
  std::fprintf(stderr, "%s: FINDING: %s\n", Target, Message);
  // abort() need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzz
