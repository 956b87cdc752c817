# UINT64 FixtureChkstkCheck(UINT64 Size): loads a distinct value into every register
# __chkstk must keep, calls it with RAX = Size, and returns a mask of the registers that
# changed (bit i for the i-th register checked below); 0 when all of them kept their
# values, RSP included.

    .intel_syntax noprefix
    .text

    .macro CHECK reg, value, bit
    mov     r11, \value
    cmp     \reg, r11
    je      1f
    or      r10, 1 << \bit
1:
    .endm

    .globl FixtureChkstkCheck
    .p2align 4
FixtureChkstkCheck:
    push    rbx
    push    rbp
    push    rsi
    push    rdi
    push    r12
    push    r13
    push    r14
    push    r15
    sub     rsp, 24
    mov     [rsp], rcx              # the size, to compare RAX with
    mov     [rsp + 8], rsp          # RSP before the call
    mov     rax, rcx
    mov     rbx, 0x1111111111111111
    mov     rcx, 0x2222222222222222
    mov     rdx, 0x3333333333333333
    mov     rsi, 0x4444444444444444
    mov     rdi, 0x5555555555555555
    mov     rbp, 0x6666666666666666
    mov     r8, 0x7777777777777777
    mov     r9, 0x8888888888888888
    mov     r12, 0x9999999999999999
    mov     r13, 0xAAAAAAAAAAAAAAAA
    mov     r14, 0xBBBBBBBBBBBBBBBB
    mov     r15, 0xCCCCCCCCCCCCCCCC
    call    __chkstk
    xor     r10d, r10d
    CHECK   rax, [rsp], 0
    CHECK   rbx, 0x1111111111111111, 1
    CHECK   rcx, 0x2222222222222222, 2
    CHECK   rdx, 0x3333333333333333, 3
    CHECK   rsi, 0x4444444444444444, 4
    CHECK   rdi, 0x5555555555555555, 5
    CHECK   rbp, 0x6666666666666666, 6
    CHECK   r8, 0x7777777777777777, 7
    CHECK   r9, 0x8888888888888888, 8
    CHECK   r12, 0x9999999999999999, 9
    CHECK   r13, 0xAAAAAAAAAAAAAAAA, 10
    CHECK   r14, 0xBBBBBBBBBBBBBBBB, 11
    CHECK   r15, 0xCCCCCCCCCCCCCCCC, 12
    mov     r11, rsp
    cmp     r11, [rsp + 8]
    je      2f
    or      r10, 1 << 13
2:
    mov     rax, r10
    add     rsp, 24
    pop     r15
    pop     r14
    pop     r13
    pop     r12
    pop     rdi
    pop     rsi
    pop     rbp
    pop     rbx
    ret
