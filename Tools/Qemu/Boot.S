# Start of the QEMU harness: the multiboot header, the switch from the 32-bit protected
# mode the loader leaves us in to long mode on identity-mapped page tables, and the
# exception entry stubs.
#
# The loader enters at HarnessStart with EAX = multiboot magic, EBX = the info record,
# flat 32-bit segments, paging off and interrupts off. The page tables map the first
# 4 GiB with 2 MiB pages (the PCI Express window and the chipset's MMIO live there);
# the loader later splits the SMRAM page into 4 KiB pages for the image's sections.

    .set MB_MAGIC, 0x1BADB002
    .set MB_FLAGS, 0x00000003          # modules page-aligned, memory information
    .set STACK_SIZE, 0x10000

    .section .multiboot, "a"
    .p2align 2
    .long MB_MAGIC
    .long MB_FLAGS
    .long -(MB_MAGIC + MB_FLAGS)

# ---- 32-bit entry ----
    .text
    .code32
    .globl HarnessStart
HarnessStart:
    cli
    cld
    mov     %eax, %edi                  # kept for HarnessMain: magic
    mov     %ebx, %esi                  #                       info record
    lgdt    GdtPointer

    mov     %cr4, %eax
    or      $0x620, %eax                # PAE, OSFXSR, OSXMMEXCPT
    mov     %eax, %cr4
    mov     $Pml4, %eax
    mov     %eax, %cr3

    mov     $0xC0000080, %ecx           # EFER: long mode, no-execute
    rdmsr
    or      $0x900, %eax
    wrmsr

    mov     %cr0, %eax
    and     $~0x4, %eax                 # EM off: SSE state is usable (SetJump saves it)
    or      $0x80010002, %eax           # PG, WP, MP
    mov     %eax, %cr0
    ljmp    $0x08, $LongEntry

# ---- 64-bit entry ----
    .code64
LongEntry:
    mov     $0x10, %ax
    mov     %ax, %ds
    mov     %ax, %es
    mov     %ax, %ss
    mov     %ax, %fs
    mov     %ax, %gs
    lea     StackTop(%rip), %rsp
    xor     %ebp, %ebp
    call    HarnessMain                 # (magic in EDI, info in ESI); does not return
1:  hlt
    jmp     1b

# ---- exceptions ----
# Each stub leaves the same frame: vector, error code (0 where the CPU pushes none), then
# what the CPU pushed. The common part saves the general registers and hands the frame to
# HarnessException, which returns only for a breakpoint.
    .macro STUB vector, has_error
    .p2align 4
ExceptionStub\vector:
    .if \has_error == 0
    pushq   $0
    .endif
    pushq   $\vector
    jmp     ExceptionCommon
    .endm

    STUB 0, 0
    STUB 1, 0
    STUB 2, 0
    STUB 3, 0
    STUB 4, 0
    STUB 5, 0
    STUB 6, 0
    STUB 7, 0
    STUB 8, 1
    STUB 9, 0
    STUB 10, 1
    STUB 11, 1
    STUB 12, 1
    STUB 13, 1
    STUB 14, 1
    STUB 15, 0
    STUB 16, 0
    STUB 17, 1
    STUB 18, 0
    STUB 19, 0
    STUB 20, 0
    STUB 21, 1
    STUB 22, 0
    STUB 23, 0
    STUB 24, 0
    STUB 25, 0
    STUB 26, 0
    STUB 27, 0
    STUB 28, 0
    STUB 29, 1
    STUB 30, 1
    STUB 31, 0

ExceptionCommon:
    push    %rax
    push    %rcx
    push    %rdx
    push    %rbx
    push    %rbp
    push    %rsi
    push    %rdi
    push    %r8
    push    %r9
    push    %r10
    push    %r11
    push    %r12
    push    %r13
    push    %r14
    push    %r15
    mov     %rsp, %rdi
    mov     %rsp, %rbx
    and     $~0xF, %rsp
    cld
    call    HarnessException
    mov     %rbx, %rsp
    pop     %r15
    pop     %r14
    pop     %r13
    pop     %r12
    pop     %r11
    pop     %r10
    pop     %r9
    pop     %r8
    pop     %rdi
    pop     %rsi
    pop     %rbp
    pop     %rbx
    pop     %rdx
    pop     %rcx
    pop     %rax
    add     $16, %rsp                   # vector and error code
    iretq

# void HarnessLoadIdt(UINT32 Ist): 64-bit interrupt gates for vectors 0..31, each taken on
# the stack of that IST entry of the current TSS (0: on the stack in use).
    .globl HarnessLoadIdt
HarnessLoadIdt:
    mov     %edi, %edx
    or      $0x8E00, %edx               # present, DPL 0, interrupt gate; IST in bits 2:0
    lea     Idt(%rip), %rdi
    lea     ExceptionStubs(%rip), %rsi
    mov     $32, %ecx
1:  mov     (%rsi), %rax
    mov     %ax, (%rdi)                 # offset 15:0
    movw    $0x08, 2(%rdi)              # code selector
    mov     %dx, 4(%rdi)
    shr     $16, %rax
    mov     %ax, 6(%rdi)                # offset 31:16
    shr     $16, %rax
    mov     %eax, 8(%rdi)               # offset 63:32
    movl    $0, 12(%rdi)
    add     $16, %rdi
    add     $8, %rsi
    dec     %ecx
    jnz     1b
    lidt    IdtPointer(%rip)
    ret

# EFI_STATUS HarnessCallMsAbi(VOID *Function, UINT64 Arg1, UINT64 Arg2, UINT64 Arg3):
# calls a Microsoft x64 function with three arguments, 32 bytes of home space and a
# 16-byte aligned stack, and checks on return that it kept the general registers the
# convention calls non-volatile (RBX, RBP, RDI, RSI, R12-R15): each holds a mark during
# the call. A broken register is reported through HarnessAbiBroken(mask), then the
# function's value is returned.
    .globl HarnessCallMsAbi
HarnessCallMsAbi:
    push    %rbp
    push    %rbx
    push    %r12
    push    %r13
    push    %r14
    push    %r15
    mov     %rdi, %rax                  # the function
    mov     %rcx, %r8                   # Arg3
    mov     %rsi, %rcx                  # Arg1; Arg2 is already in RDX
    movabs  $0x5A5A0001DEAD0001, %rbx
    movabs  $0x5A5A0002DEAD0002, %r12
    movabs  $0x5A5A0003DEAD0003, %r13
    movabs  $0x5A5A0004DEAD0004, %r14
    movabs  $0x5A5A0005DEAD0005, %r15
    movabs  $0x5A5A0006DEAD0006, %rsi
    movabs  $0x5A5A0007DEAD0007, %rdi
    movabs  $0x5A5A0008DEAD0008, %rbp
    sub     $40, %rsp                   # home space; RSP is 16-byte aligned at the call
    call    *%rax
    add     $40, %rsp
    xor     %r9d, %r9d                  # bit mask of broken registers
    movabs  $0x5A5A0001DEAD0001, %r10
    cmp     %r10, %rbx
    je      1f
    or      $0x01, %r9d
1:  movabs  $0x5A5A0002DEAD0002, %r10
    cmp     %r10, %r12
    je      1f
    or      $0x02, %r9d
1:  movabs  $0x5A5A0003DEAD0003, %r10
    cmp     %r10, %r13
    je      1f
    or      $0x04, %r9d
1:  movabs  $0x5A5A0004DEAD0004, %r10
    cmp     %r10, %r14
    je      1f
    or      $0x08, %r9d
1:  movabs  $0x5A5A0005DEAD0005, %r10
    cmp     %r10, %r15
    je      1f
    or      $0x10, %r9d
1:  movabs  $0x5A5A0006DEAD0006, %r10
    cmp     %r10, %rsi
    je      1f
    or      $0x20, %r9d
1:  movabs  $0x5A5A0007DEAD0007, %r10
    cmp     %r10, %rdi
    je      1f
    or      $0x40, %r9d
1:  movabs  $0x5A5A0008DEAD0008, %r10
    cmp     %r10, %rbp
    je      1f
    or      $0x80, %r9d
1:  test    %r9d, %r9d
    jz      2f
    push    %rax                        # keeps the value; RSP aligned for the call
    mov     %r9d, %edi
    call    HarnessAbiBroken
    pop     %rax
2:  pop     %r15
    pop     %r14
    pop     %r13
    pop     %r12
    pop     %rbx
    pop     %rbp
    ret

    .data
    .p2align 3
ExceptionStubs:
    .irp v, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    .quad ExceptionStub\v
    .endr

    .p2align 3
Gdt:
    .quad 0
    .quad 0x00AF9A000000FFFF            # 0x08: 64-bit code
    .quad 0x00CF92000000FFFF            # 0x10: data
GdtEnd:
GdtPointer:
    .word GdtEnd - Gdt - 1
    .quad Gdt

IdtPointer:
    .word 32 * 16 - 1
    .quad Idt

# Page tables: one PML4 entry, four PDPT entries, 2048 2 MiB pages (0..4 GiB).
    .p2align 12
    .globl Pml4
Pml4:
    .quad Pdpt + 0x3
    .fill 511, 8, 0
    .globl Pdpt
Pdpt:
    .quad PageDirectory + 0x0000 + 0x3
    .quad PageDirectory + 0x1000 + 0x3
    .quad PageDirectory + 0x2000 + 0x3
    .quad PageDirectory + 0x3000 + 0x3
    .fill 508, 8, 0
    .globl PageDirectory
PageDirectory:
    .set page, 0
    .rept 2048
    .quad page + 0x83                   # present, writable, 2 MiB
    .set page, page + 0x200000
    .endr

    .bss
    .p2align 4
Idt:
    .skip 32 * 16
    .p2align 12
Stack:
    .skip STACK_SIZE
StackTop:
