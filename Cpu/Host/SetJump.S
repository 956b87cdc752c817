# SetJump / InternalLongJump for the host build (System V AMD64 convention): saves
# RBX, RBP, R12-R15, RSP, the return address and MXCSR. The host has no shadow stack
# to unwind; the buffer's Ssp stays 0.

    .intel_syntax noprefix
    .text

    .globl SetJump
    .type SetJump, @function
    .p2align 4
SetJump:
    push    rdi
    call    InternalAssertJumpBuffer@PLT
    pop     rdi
    mov     qword ptr [rdi + 248], 0
    mov     [rdi + 0], rbx
    lea     rax, [rsp + 8]
    mov     [rdi + 8], rax
    mov     [rdi + 16], rbp
    mov     [rdi + 40], r12
    mov     [rdi + 48], r13
    mov     [rdi + 56], r14
    mov     [rdi + 64], r15
    mov     rax, [rsp]
    mov     [rdi + 72], rax
    mov     qword ptr [rdi + 80], 0
    stmxcsr [rdi + 80]
    xor     eax, eax
    ret
    .size SetJump, . - SetJump

    .globl InternalLongJump
    .type InternalLongJump, @function
    .p2align 4
InternalLongJump:
    mov     rbx, [rdi + 0]
    mov     rbp, [rdi + 16]
    mov     r12, [rdi + 40]
    mov     r13, [rdi + 48]
    mov     r14, [rdi + 56]
    mov     r15, [rdi + 64]
    ldmxcsr [rdi + 80]
    mov     rsp, [rdi + 8]
    mov     rax, rsi
    jmp     qword ptr [rdi + 72]
    .size InternalLongJump, . - InternalLongJump

    .section .note.GNU-stack,"",@progbits
