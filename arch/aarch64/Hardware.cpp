// The hardware seam of the kernel start on AArch64 (tarnboot/AArch64/
// Hardware.h). The cache and MMU switch-off and the jump are in
// CacheMmu.S: they must not touch memory while they run.
#include "tarnboot/AArch64/Hardware.h"

UINT64 ArmReadMpidr() {
  UINT64 Value;
  __asm__ volatile("mrs %0, mpidr_el1" : "=r"(Value));
  return Value;
}

UINT64 ArmReadMmfr0() {
  UINT64 Value;
  __asm__ volatile("mrs %0, id_aa64mmfr0_el1" : "=r"(Value));
  return Value;
}

VOID ArmMmioWrite32(UINT64 Address, UINT32 Value) {
  __asm__ volatile("dsb st" ::: "memory");  // earlier stores (stub, slots) first
  *(volatile UINT32 *)(UINTN)Address = Value;
}

UINT32 ArmMmioRead32(UINT64 Address) {
  UINT32 Value = *(volatile UINT32 *)(UINTN)Address;
  __asm__ volatile("dsb ld" ::: "memory");
  return Value;
}

UINT64 ArmReadCounter() {
  UINT64 Value;
  __asm__ volatile("isb\n\tmrs %0, cntpct_el0" : "=r"(Value)::"memory");
  return Value;
}

UINT64 ArmCounterFrequency() {
  UINT64 Value;
  __asm__ volatile("mrs %0, cntfrq_el0" : "=r"(Value));
  return Value;
}

VOID ArmParkCore() {
  for (;;) {
    __asm__ volatile("wfe" ::: "memory");
  }
}
