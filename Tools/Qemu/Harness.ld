/* The harness is one block at 1 MiB, physical = virtual: the multiboot loader copies it
   there and the identity map keeps those addresses in long mode. */
ENTRY(HarnessStart)

PHDRS {
  image PT_LOAD FLAGS(7);
}

SECTIONS {
  . = 0x100000;
  HarnessImageStart = .;
  .text : {
    KEEP(*(.multiboot))
    *(.text .text.*)
  } :image
  .rodata : { *(.rodata .rodata.*) } :image
  .data : { *(.data .data.*) } :image
  .bss : {
    HarnessBssStart = .;
    *(.bss .bss.*) *(COMMON)
    HarnessBssEnd = .;
  } :image
  HarnessImageEnd = .;
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
