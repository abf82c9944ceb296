// Caches and MMU off at the current exception level, and the jump to the
// kernel. Everything here runs in registers only: between the clean and
// the invalidate of the data cache no store may land in a cache line, or
// it would be thrown away.

// Clean (\op = cisw) or invalidate (\op = isw) every data or unified cache
// by set/way, level 1 up to the level of coherency, with IRQ and FIQ
// masked during the walk. Uses x7-x17 only.
.macro dcache_by_set_way op
  mrs   x17, daif
  msr   daifset, #3
  mrs   x9, clidr_el1
  ubfx  x10, x9, #24, #3            // level of coherency
  cbz   x10, 5f
  mov   x11, #0                     // cache level << 1
  mrs   x16, id_aa64mmfr2_el1
  ubfx  x16, x16, #20, #4           // CCIDX: the 64-bit CCSIDR layout
1:
  add   x12, x11, x11, lsr #1       // level * 3
  lsr   x12, x9, x12
  and   x12, x12, #7                // cache type at this level
  cmp   x12, #2
  b.lt  4f                          // none, or instruction only
  msr   csselr_el1, x11
  isb
  mrs   x12, ccsidr_el1
  and   x13, x12, #7
  add   x13, x13, #4                // log2 of the line length
  cbnz  x16, 2f
  ubfx  x14, x12, #3, #10           // ways - 1
  ubfx  x15, x12, #13, #15          // sets - 1
  b     3f
2:
  ubfx  x14, x12, #3, #21
  ubfx  x15, x12, #32, #24
3:
  clz   w12, w14                    // the way field's shift (0 when one way)
  // for way = ways - 1 .. 0, set = sets - 1 .. 0
  mov   x10, x14
6:
  mov   x9, x15
7:
  lsl   x8, x10, x12
  orr   x8, x8, x11                 // level
  lsl   x7, x9, x13
  orr   x8, x8, x7
  dc    \op, x8
  subs  x9, x9, #1
  b.ge  7b
  subs  x10, x10, #1
  b.ge  6b
  mrs   x9, clidr_el1               // restore what the walk reused
  ubfx  x10, x9, #24, #3
4:
  add   x11, x11, #2
  cmp   x10, x11, lsr #1
  b.gt  1b
5:
  msr   csselr_el1, xzr
  dsb   sy
  isb
  msr   daif, x17
.endm

// The system control register of the current level into x0 / from x0.
.macro read_sctlr
  mrs   x1, CurrentEL
  cmp   x1, #(2 << 2)
  b.eq  11f
  b.gt  12f
  mrs   x0, sctlr_el1
  b     13f
11:
  mrs   x0, sctlr_el2
  b     13f
12:
  mrs   x0, sctlr_el3
13:
.endm

.macro write_sctlr
  mrs   x1, CurrentEL
  cmp   x1, #(2 << 2)
  b.eq  21f
  b.gt  22f
  msr   sctlr_el1, x0
  b     23f
21:
  msr   sctlr_el2, x0
  b     23f
22:
  msr   sctlr_el3, x0
23:
  isb
.endm

  .text
  .balign 4

// VOID ArmDisableCachesAndMmu()
  .global ArmDisableCachesAndMmu
  .type ArmDisableCachesAndMmu, %function
ArmDisableCachesAndMmu:
  dcache_by_set_way cisw
  read_sctlr
  bic   x0, x0, #(1 << 2)           // C: data cache off
  write_sctlr
  dsb   sy
  dcache_by_set_way isw
  read_sctlr
  bic   x0, x0, #(1 << 12)          // I: instruction cache off
  write_sctlr
  ic    iallu
  dsb   sy
  isb
  read_sctlr
  bic   x0, x0, #1                  // M: MMU off
  write_sctlr
  mrs   x1, CurrentEL
  cmp   x1, #(2 << 2)
  b.eq  31f
  b.gt  32f
  tlbi  vmalle1
  b     33f
31:
  tlbi  alle2
  b     33f
32:
  tlbi  alle3
33:
  dsb   sy
  isb
  ret
  .size ArmDisableCachesAndMmu, . - ArmDisableCachesAndMmu

// [[noreturn]] VOID ArmJumpToKernel(X0, X1, X2, X3, Entry): the arguments
// already sit in x0-x3, the entry in x4.
  .global ArmJumpToKernel
  .type ArmJumpToKernel, %function
ArmJumpToKernel:
  blr   x4
1:
  wfe
  b     1b
  .size ArmJumpToKernel, . - ArmJumpToKernel
