/*
 * The test kernel is one flat, position-independent blob: the arm64 Image
 * header at offset 0, then code, data and the relocations Head.S applies
 * for wherever the blob was placed. image_size in the header covers the
 * zeroed data and stack after the file's end.
 */
ENTRY(_head)

SECTIONS
{
  . = 0;
  .head : { KEEP(*(.head)) }
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .rela.dyn : {
    __rela_start = .;
    *(.rela.dyn) *(.rela.*)
    __rela_end = .;
  }
  .data.rel.ro : { *(.data.rel.ro .data.rel.ro.*) }
  .got : { *(.got) *(.got.plt) }
  .data : { *(.data .data.*) }
  . = ALIGN(16);
  __file_end = .;
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.*) *(COMMON)
    . = ALIGN(16);
    __bss_end = .;
    . += 0x4000;
    __stack_top = .;
  }
  _end = .;

  /DISCARD/ : {
    *(.interp) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.dynamic)
    *(.note .note.*) *(.comment) *(.eh_frame) *(.eh_frame_hdr)
    *(.init_array*) *(.fini_array*)
  }
}
