// The hardware seam of the kernel start on the host: every access goes to
// the active Platform's models.
#include "tarnboot/AArch64/Hardware.h"

#include "hostfw/platform/Platform.h"

using hostfw::Platform;

UINT64 ArmReadMpidr() {
  return Platform::Active().Mpidr;
}

UINT64 ArmReadMmfr0() {
  return Platform::Active().Mmfr0;
}

VOID ArmMmioWrite32(UINT64 Address, UINT32 Value) {
  Platform::Active().Write32(Address, Value);
}

UINT32 ArmMmioRead32(UINT64 Address) {
  return Platform::Active().Read32(Address);
}

UINT64 ArmReadCounter() {
  return Platform::Active().ReadCounter();
}

UINT64 ArmCounterFrequency() {
  return Platform::Active().CounterFrequency;
}

VOID ArmDisableCachesAndMmu() {
  Platform::Active().CachesAndMmuOff();
}

VOID ArmJumpToKernel(UINT64 X0, UINT64 X1, UINT64 X2, UINT64 X3, UINT64 Entry) {
  Platform::Active().TakeJump(X0, X1, X2, X3, Entry);
}

VOID ArmParkCore() {
  Platform::Active().Park();
}
