/* The harness is one block, physical = virtual, linked twice from the same objects: at
   1 MiB, where the multiboot loader copies it and the identity map keeps it in long mode,
   and (with HarnessInSmram defined) at HarnessSmramCopyBase inside TSEG, where the first
   copy places the second link's bytes for SMIs to run. Both links lay their sections out
   alike, so an address of one copy is the other's plus a fixed distance; only the first
   carries the second, in .smramcopy after everything else. */
ENTRY(HarnessStart)

HarnessSmramCopyBase = 0x07810000;

PHDRS {
  image PT_LOAD FLAGS(7);
}

SECTIONS {
  . = DEFINED(HarnessInSmram) ? HarnessSmramCopyBase : 0x100000;
  HarnessImageStart = .;
  /* Each kind of memory starts on a page of its own: the SMM page tables map code
     read-only and executable, constant data read-only, the rest writable and not
     executable. */
  .text : {
    KEEP(*(.multiboot))
    *(.text .text.*)
  } :image
  . = ALIGN(4096);
  HarnessTextEnd = .;
  .rodata : { *(.rodata .rodata.*) } :image
  . = ALIGN(4096);
  HarnessRodataEnd = .;
  .data : { *(.data .data.*) } :image
  /* SMBASE of the SMRAM copy: its SMI entry at +0x8000, the save-state map at +0xFE00. */
  .smbase : { KEEP(*(.smbase)) } :image
  .bss : {
    HarnessBssStart = .;
    *(.bss .bss.*) *(COMMON)
    HarnessBssEnd = .;
  } :image
  HarnessSmramEnd = .;
  .smramcopy : { KEEP(*(.smramcopy)) } :image
  HarnessImageEnd = .;
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
