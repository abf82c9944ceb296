/*
 * Layout of every UEFI image. elf2pe turns each load segment into one PE
 * section: code and read-only data become .text, everything written at run
 * time (including the GOT, which the firmware relocates) becomes .data.
 * Both start on a 4 KiB page and the first page stays free for the PE
 * headers, so ELF addresses are the image's RVAs.
 */
ENTRY(_ModuleEntryPoint)

PHDRS
{
  text PT_LOAD FLAGS(5);     /* R X */
  data PT_LOAD FLAGS(6);     /* R W */
  dynamic PT_DYNAMIC FLAGS(6);
}

SECTIONS
{
  . = 0x1000;
  .text : { *(.text.entry) *(.text .text.*) } :text
  .rodata : { *(.rodata .rodata.*) } :text
  /* Read by elf2pe only; the firmware never sees these. */
  .hash : { *(.hash) } :text
  .dynsym : { *(.dynsym) } :text
  .dynstr : { *(.dynstr) } :text
  .rela.dyn : { *(.rela.dyn) *(.rela.*) } :text

  . = ALIGN(0x1000);
  .data.rel.ro : { *(.data.rel.ro .data.rel.ro.*) } :data
  .dynamic : { *(.dynamic) } :data :dynamic
  .got : { *(.got) *(.got.plt) } :data
  /* Kept, not discarded: elf2pe rejects an image that needs constructors. */
  .init_array : { *(.init_array .init_array.*) } :data
  .fini_array : { *(.fini_array .fini_array.*) } :data
  .data : { *(.data .data.*) } :data
  .bss : { *(.bss .bss.*) *(COMMON) } :data

  /DISCARD/ : {
    *(.interp) *(.note .note.*) *(.comment) *(.gnu.hash)
    *(.eh_frame) *(.eh_frame_hdr) *(.ARM.exidx*) *(.ARM.extab*)
  }
}
