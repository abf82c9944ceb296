// What every fuzz target shares: a fresh board per input whose misuse
// reports are findings, the check that an input left no pool block or
// page behind, and a reader of structured input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "hostfw/Firmware.h"

namespace fuzz {

// A small board (64 MiB) that returns freed pool to the host at once, so
// that the sanitizer, not the simulator's poison, catches a use after free.
hostfw::Options BoardOptions();

// Powers on a board whose failure reports (misuse of the services, a hang
// in WaitForEvent) abort the run, naming Target.
std::unique_ptr<hostfw::Firmware> PowerOn(const char *Target, const hostfw::Options &Opts = BoardOptions());

// Aborts with the leak report when Fw still holds pool or pages: a leak is
// a finding like a crash. Call after everything the input made is gone.
void CheckNoLeaks(hostfw::Firmware &Fw, const char *Target);

// Aborts naming Target with Message: a finding that is not a crash (a
// round trip that changed its value, a broken invariant of the surface).
[[noreturn]] void Finding(const char *Target, const char *Message);

// Reads every byte of [Data, Data + Size), as a consumer may: the sanitizer
// then checks that they all are readable.
void Touch(const void *Data, size_t Size);

// Reads an input front to back; reads past the end give zeros and no bytes.
class Input {
 public:
  Input(const uint8_t *Data, size_t Size) : Data(Data), Size(Size) {}
  bool Empty() const { return Offset >= Size; }
  size_t Left() const { return Size - Offset; }
  uint8_t Byte() { return Offset < Size ? Data[Offset++] : 0; }
  uint16_t Word() {
    uint16_t Low = Byte();
    return (uint16_t)(Low | (Byte() << 8));
  }
  // Up to Count bytes.
  std::vector<uint8_t> Take(size_t Count) {
    size_t Length = Count < Left() ? Count : Left();
    std::vector<uint8_t> Out(Data + Offset, Data + Offset + Length);
    Offset += Length;
    return Out;
  }
  std::vector<uint8_t> Rest() { return Take(Left()); }

 private:
  const uint8_t *Data;
  size_t Size;
  size_t Offset = 0;
};

}  // namespace fuzz
