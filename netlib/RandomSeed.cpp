#include "netlib/RandomSeed.h"

#include "runtime/Globals.h"

UINT32 RandomSeed() {
  EFI_TIME Time = {};
  // A clock that fails still leaves the monotonic count to vary the seed.
  (void)gRT->GetTime(&Time, nullptr);
  UINT32 Seed = ((~(UINT32)Time.Hour & 0xFF) << 24) | ((UINT32)Time.Day << 16) | ((UINT32)Time.Minute << 8) |
                (UINT32)Time.Second;
  Seed ^= (UINT32)Time.Nanosecond ^ ((UINT32)Time.Year << 7);
  UINT64 Monotonic = 0;
  (void)gBS->GetNextMonotonicCount(&Monotonic);
  return Seed + (UINT32)Monotonic;
}
