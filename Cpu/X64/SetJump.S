# SetJump / InternalLongJump for the firmware image (Microsoft x64 convention).
#
# The buffer receives every register the convention calls non-volatile: RBX, RBP, RDI,
# RSI, R12-R15, RSP, the return address, MXCSR and XMM6-XMM15. When CR4.CET is set and
# a shadow stack is in use, the shadow stack pointer as it will be after SetJump returns
# is saved too, so that InternalLongJump can unwind the shadow stack to the same depth.
# RDSSPQ leaves its register unchanged when no shadow stack is active, so it reads into
# a zeroed register: 0 means none in use, and nothing is unwound.

    .intel_syntax noprefix
    .text

    .globl SetJump
    .p2align 4
SetJump:
    push    rcx
    sub     rsp, 0x20
    call    InternalAssertJumpBuffer
    add     rsp, 0x20
    pop     rcx

    xor     eax, eax
    mov     [rcx + 248], rax
    mov     rax, cr4
    bt      rax, 23
    jnc     1f
    xor     eax, eax
    rdsspq  rax
    test    rax, rax
    jz      1f                      # CET on, but no shadow stack in use
    add     rax, 8                  # the ret below pops one shadow-stack entry
    mov     [rcx + 248], rax
1:
    mov     [rcx + 0], rbx
    lea     rax, [rsp + 8]          # RSP after the return
    mov     [rcx + 8], rax
    mov     [rcx + 16], rbp
    mov     [rcx + 24], rdi
    mov     [rcx + 32], rsi
    mov     [rcx + 40], r12
    mov     [rcx + 48], r13
    mov     [rcx + 56], r14
    mov     [rcx + 64], r15
    mov     rax, [rsp]
    mov     [rcx + 72], rax
    mov     qword ptr [rcx + 80], 0
    stmxcsr [rcx + 80]
    movdqu  [rcx + 88], xmm6
    movdqu  [rcx + 104], xmm7
    movdqu  [rcx + 120], xmm8
    movdqu  [rcx + 136], xmm9
    movdqu  [rcx + 152], xmm10
    movdqu  [rcx + 168], xmm11
    movdqu  [rcx + 184], xmm12
    movdqu  [rcx + 200], xmm13
    movdqu  [rcx + 216], xmm14
    movdqu  [rcx + 232], xmm15
    xor     eax, eax
    ret

    .globl InternalLongJump
    .p2align 4
InternalLongJump:
    mov     rax, [rcx + 248]
    test    rax, rax
    jz      3f
    xor     r8d, r8d
    rdsspq  r8
    test    r8, r8
    jz      3f                      # no shadow stack in use any more
    sub     rax, r8
    shr     rax, 3                  # shadow-stack entries to pop
2:
    test    rax, rax
    jz      3f
    mov     r8, rax
    cmp     r8, 255                 # incsspq uses the low 8 bits of its operand
    jbe     4f
    mov     r8d, 255
4:
    incsspq r8
    sub     rax, r8
    jmp     2b
3:
    mov     rbx, [rcx + 0]
    mov     rbp, [rcx + 16]
    mov     rdi, [rcx + 24]
    mov     rsi, [rcx + 32]
    mov     r12, [rcx + 40]
    mov     r13, [rcx + 48]
    mov     r14, [rcx + 56]
    mov     r15, [rcx + 64]
    ldmxcsr [rcx + 80]
    movdqu  xmm6, [rcx + 88]
    movdqu  xmm7, [rcx + 104]
    movdqu  xmm8, [rcx + 120]
    movdqu  xmm9, [rcx + 136]
    movdqu  xmm10, [rcx + 152]
    movdqu  xmm11, [rcx + 168]
    movdqu  xmm12, [rcx + 184]
    movdqu  xmm13, [rcx + 200]
    movdqu  xmm14, [rcx + 216]
    movdqu  xmm15, [rcx + 232]
    mov     rsp, [rcx + 8]
    mov     rax, rdx
    jmp     qword ptr [rcx + 72]
