// Entry of the test kernel: the arm64 Image header, then the start code.
// The boot protocol hands over x0 = device tree and x1..x3 = 0 with the MMU
// off; all four are kept for the report. Before any C++ runs, the blob
// relocates itself (it may be placed at any 2 MiB boundary + text_offset),
// zeroes its bss and gets a stack.
//
// The header's fields come from the build: TESTKERNEL_TEXT_OFFSET,
// TESTKERNEL_IMAGE_SIZE (0: the blob with its bss and stack) and
// TESTKERNEL_FLAGS, so that one source gives kernels of several headers.

#define R_AARCH64_RELATIVE 1027

#ifndef TESTKERNEL_TEXT_OFFSET
#define TESTKERNEL_TEXT_OFFSET 0x80000
#endif
#ifndef TESTKERNEL_IMAGE_SIZE
#define TESTKERNEL_IMAGE_SIZE 0
#endif
#ifndef TESTKERNEL_FLAGS
#define TESTKERNEL_FLAGS 0xa  // little endian, 4 KiB pages, anywhere
#endif

  .section .head, "ax"
  .globl _head
_head:
  b primary                    // code0
  .long 0                      // code1
  .quad TESTKERNEL_TEXT_OFFSET // text_offset
#if TESTKERNEL_IMAGE_SIZE
  .quad TESTKERNEL_IMAGE_SIZE  // image_size: more than the blob needs
#else
  .quad _end - _head           // image_size: file, bss and stack
#endif
  .quad TESTKERNEL_FLAGS       // flags
  .quad 0                      // res2
  .quad 0                      // res3
  .quad 0                      // res4
  .ascii "ARM\x64"             // magic
  .long 0                      // res5: no PE header

primary:
  mov x19, x0
  mov x20, x1
  mov x21, x2
  mov x22, x3
  adr x23, _head               // where the blob runs

  adrp x9, __bss_start
  add x9, x9, :lo12:__bss_start
  adrp x10, __stack_top
  add x10, x10, :lo12:__stack_top
1:
  cmp x9, x10
  b.hs 2f
  str xzr, [x9], #8
  b 1b
2:
  mov sp, x10

  // Every entry is R_AARCH64_RELATIVE (a static PIE has nothing else):
  // *(base + offset) = base + addend.
  adrp x9, __rela_start
  add x9, x9, :lo12:__rela_start
  adrp x10, __rela_end
  add x10, x10, :lo12:__rela_end
3:
  cmp x9, x10
  b.hs 5f
  ldp x11, x12, [x9], #16      // offset, info
  ldr x13, [x9], #8            // addend
  and x12, x12, #0xffffffff
  cmp x12, #R_AARCH64_RELATIVE
  b.ne 4f
  add x13, x13, x23
  str x13, [x23, x11]
4:
  b 3b
5:
  mov x0, x19
  mov x1, x20
  mov x2, x21
  mov x3, x22
  mov x4, x23
  bl TestKernelMain
6:
  wfi
  b 6b
