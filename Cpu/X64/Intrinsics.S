# Routines the compiler calls on its own in a freestanding build for the Windows x64
# target: block copies and fills it turns into library calls, and the stack probe it
# emits for frames larger than a page. Microsoft x64 convention; RDI and RSI are
# non-volatile, so the string-instruction versions save them. The direction flag is
# clear on entry and on return, as the convention requires.

    .intel_syntax noprefix
    .text

# void *memset(void *Destination, int Value, size_t Length)
    .globl memset
    .p2align 4
memset:
    push    rdi
    mov     rdi, rcx
    mov     r9, rcx
    movzx   eax, dl
    mov     rcx, r8
    rep stosb
    mov     rax, r9
    pop     rdi
    ret

# void *memcpy(void *Destination, const void *Source, size_t Length)
    .globl memcpy
    .p2align 4
memcpy:
    push    rdi
    push    rsi
    mov     rax, rcx
    mov     rdi, rcx
    mov     rsi, rdx
    mov     rcx, r8
    rep movsb
    pop     rsi
    pop     rdi
    ret

# void *memmove(void *Destination, const void *Source, size_t Length)
# Copies backwards when the destination starts inside the source.
    .globl memmove
    .p2align 4
memmove:
    push    rdi
    push    rsi
    mov     rax, rcx
    mov     rdi, rcx
    mov     rsi, rdx
    mov     rcx, r8
    cmp     rdi, rsi
    jbe     1f
    lea     r9, [rsi + rcx]
    cmp     rdi, r9
    jae     1f
    lea     rsi, [rsi + rcx - 1]
    lea     rdi, [rdi + rcx - 1]
    std
    rep movsb
    cld
    jmp     2f
1:
    rep movsb
2:
    pop     rsi
    pop     rdi
    ret

# int memcmp(const void *Buffer1, const void *Buffer2, size_t Length)
# Returns the difference of the first differing bytes, taken as unsigned.
    .globl memcmp
    .p2align 4
memcmp:
    xor     eax, eax
    test    r8, r8
    jz      2f
1:
    movzx   eax, byte ptr [rcx]
    movzx   r9d, byte ptr [rdx]
    sub     eax, r9d
    jnz     2f
    inc     rcx
    inc     rdx
    dec     r8
    jnz     1b
2:
    ret

# __chkstk: RAX = size of the frame the caller is about to allocate (the caller then
# subtracts it from RSP itself). Touches every 4 KiB page from the caller's RSP down to
# the frame's lowest byte, in order, so that a guard page is met before anything below
# it. Changes only R10, R11 and the flags.
    .globl __chkstk
    .p2align 4
__chkstk:
    lea     r10, [rsp + 8]          # the caller's RSP before its call
    mov     r11, r10
    sub     r11, rax                # lowest byte of the new frame
3:
    sub     r10, 0x1000
    cmp     r10, r11
    jb      4f
    test    byte ptr [r10], 0
    jmp     3b
4:
    test    byte ptr [r11], 0
    ret
