# System Management Interrupt entry: the one-time SMBASE relocation and the handler
# every later SMI runs.
#
# At an SMI the processor saves its state at SMBASE + 0xFE00 and starts at SMBASE +
# 0x8000 in a 16-bit mode whose CS base is SMBASE (4 GiB limits, paging off). Offsets
# through CS below therefore address the save-state map of the SMI being handled.

    .set SAVE_SMBASE, 0xFF00
    .set SAVE_REVISION, 0xFEFC
    .set SAVE_RSI, 0xFFC8
    .set SAVE_RDI, 0xFFC0
    .set APM_STS, 0xB3
    .set SMI_END_OF_DXE, 4              # kSmiEndOfDxe in Smram.h
    .set SMI_RELOCATED, 0x81            # kSmiRelocate | kSmiAnswered

# ---- relocation, copied to 0xA_8000 (the SMBASE the BIOS left) ----
# Stores the SMBASE it ran at and the save-state revision at the harness's EDI, then
# writes the harness's ESI into the save state's SMBASE field: from the next SMI on the
# processor enters at ESI + 0x8000, and answers in APM_STS. Position-independent.
    .text
    .code16
    .globl SmiRelocate, SmiRelocateEnd
SmiRelocate:
    movl    %cs:SAVE_RDI, %edi
    movl    %cs:SAVE_SMBASE, %eax
    movl    %eax, (%edi)
    movl    %cs:SAVE_REVISION, %eax
    movl    %eax, 4(%edi)
    movl    %cs:SAVE_RSI, %eax
    movl    %eax, %cs:SAVE_SMBASE
    mov     $SMI_RELOCATED, %al
    out     %al, $APM_STS
    rsm
SmiRelocateEnd:

# ---- the SMRAM copy's SMBASE: 64 KiB, entry at 0x8000, save-state map at 0xFE00 ----
# The entry page holds code only (the SMM page tables map it read-only and executable);
# what the entry writes (the GDT's TSS descriptor, the page-table choice) lies in .data.
    .section .smbase, "awx", @progbits
    .p2align 12
    .globl HarnessSmbase
HarnessSmbase:
    .org 0x8000
    .code16
SmiEntry:
    lgdtl   %cs:(SmiGdtPointer - HarnessSmbase)
    movl    %cr0, %eax
    orl     $0x1, %eax                  # protected mode
    movl    %eax, %cr0
    ljmpl   $0x18, $SmiEntry32

    .code32
SmiEntry32:
    mov     $0x10, %ax
    mov     %ax, %ds
    mov     %ax, %es
    mov     %ax, %ss
    mov     %ax, %fs
    mov     %ax, %gs
    mov     %cr4, %eax
    or      $0x620, %eax                # PAE, OSFXSR, OSXMMEXCPT
    mov     %eax, %cr4

    # Page tables: until the start SMI has built its own, the bootstrap tables, which
    # map TSEG alone; then the open tables (SmmPages.cpp) until End of DXE, and from the
    # End-of-DXE SMI on the sealed ones.
    in      $APM_STS, %al
    cmp     $SMI_END_OF_DXE, %al
    jne     1f
    movb    $1, SmiSealed
1:  mov     SmiOpenCr3, %eax
    cmpb    $0, SmiSealed
    je      2f
    mov     SmiSealedCr3, %eax
    test    %eax, %eax
    jz      SmiNoTables
2:  test    %eax, %eax
    jnz     3f
    mov     $SmiBootPml4, %eax
3:  mov     %eax, %cr3

    mov     $0xC0000080, %ecx           # EFER: long mode, no-execute
    rdmsr
    or      $0x900, %eax
    wrmsr
    mov     %cr0, %eax
    and     $~0x4, %eax                 # EM off
    or      $0x80010002, %eax           # PG, WP, MP
    mov     %eax, %cr0
    ljmp    $0x08, $SmiEntry64

# End of DXE before the start built the sealed tables: nothing safe to run.
SmiNoTables:
    mov     $0xF4, %dx
    mov     $0x12, %eax                 # kExitSmm
    out     %eax, %dx
    hlt

    .code64
SmiEntry64:
    mov     $0x10, %ax
    mov     %ax, %ds
    mov     %ax, %es
    mov     %ax, %ss
    # The task register names the TSS whose IST1 is the exception stack. The descriptor
    # is written afresh every SMI: LTR marks it busy, and a busy one cannot be loaded.
    lea     SmiTss(%rip), %rax
    lea     SmiGdtTss(%rip), %rdi
    movw    $SmiTssEnd - SmiTss - 1, (%rdi)
    mov     %ax, 2(%rdi)                # base 15:0
    shr     $16, %rax
    mov     %al, 4(%rdi)                # base 23:16
    movb    $0x89, 5(%rdi)              # present, available 64-bit TSS
    movb    $0, 6(%rdi)
    mov     %ah, 7(%rdi)                # base 31:24
    shr     $16, %rax
    mov     %eax, 8(%rdi)               # base 63:32
    movl    $0, 12(%rdi)
    mov     $0x20, %ax
    ltr     %ax
    lea     SmiStackTop(%rip), %rsp
    xor     %ebp, %ebp
    mov     $1, %edi                    # every exception on IST1
    call    HarnessLoadIdt
    xor     %edi, %edi
    in      $APM_STS, %al
    mov     %al, %dil
    call    SmiDispatch                 # (command); its result goes back through APM_STS
    out     %al, $APM_STS
    rsm

SmiGdtPointer:
    .word SmiGdtEnd - SmiGdt - 1
    .long SmiGdt

    .org 0xFE00
    .globl HarnessSaveState
HarnessSaveState:
    .org 0x10000

    .data
# Descriptors carry their accessed bit already: the processor would otherwise set it, a
# write it makes on every segment load.
    .p2align 3
SmiGdt:
    .quad 0
    .quad 0x00AF9B000000FFFF            # 0x08: 64-bit code
    .quad 0x00CF93000000FFFF            # 0x10: data
    .quad 0x00CF9B000000FFFF            # 0x18: 32-bit code
SmiGdtTss:
    .quad 0, 0                          # 0x20: the TSS, written by the entry
SmiGdtEnd:

# The 64-bit TSS: only IST1 is used.
    .p2align 4
SmiTss:
    .long 0
    .quad 0, 0, 0                       # RSP0..RSP2
    .quad 0
    .quad SmiExceptionStackTop          # IST1
    .quad 0, 0, 0, 0, 0, 0              # IST2..IST7
    .quad 0
    .word 0
    .word SmiTssEnd - SmiTss            # no I/O permission map
SmiTssEnd:

# The bootstrap tables: TSEG in 2 MiB pages, writable and executable, nothing else.
    .set TSEG_BASE, 0x07800000          # kSmramBase, 8 MiB
    .p2align 12
    .globl SmiBootPml4
SmiBootPml4:
    .quad SmiBootPdpt + 0x3
    .fill 511, 8, 0
SmiBootPdpt:
    .quad SmiBootDirectory + 0x3
    .fill 511, 8, 0
SmiBootDirectory:
    .fill TSEG_BASE >> 21, 8, 0
    .set page, TSEG_BASE
    .rept 4
    .quad page + 0x83                   # present, writable, 2 MiB
    .set page, page + 0x200000
    .endr
    .fill 512 - (TSEG_BASE >> 21) - 4, 8, 0

    .globl SmiOpenCr3, SmiSealedCr3
    .p2align 3
SmiOpenCr3:
    .quad 0
SmiSealedCr3:
    .quad 0
SmiSealed:
    .byte 0

# The SMI stack and the exception stack, each with a guard page below it that the SMM
# page tables leave unmapped: an overflow faults there, and the fault is taken on the
# exception stack.
    .bss
    .p2align 12
    .globl SmiStackGuard, SmiStack, SmiStackTop, SmiExceptionStackGuard, SmiExceptionStack, SmiExceptionStackTop
SmiStackGuard:
    .skip 0x1000
SmiStack:
    .skip 0x10000
SmiStackTop:
SmiExceptionStackGuard:
    .skip 0x1000
SmiExceptionStack:
    .skip 0x4000
SmiExceptionStackTop:
