// The kit's base library, as far as the module uses it.
#pragma once

#include "Base.h"
#include "Cpu.h"

// Resume point of SetJump/LongJump. Both backends save what their calling convention
// calls non-volatile; the firmware one also records the shadow stack pointer when
// shadow stacks are in use (CR4.CET).
typedef struct {
  UINT64 Rbx;
  UINT64 Rsp;
  UINT64 Rbp;
  UINT64 Rdi;
  UINT64 Rsi;
  UINT64 R12;
  UINT64 R13;
  UINT64 R14;
  UINT64 R15;
  UINT64 Rip;
  UINT64 MxCsr;
  UINT8 XmmBuffer[160];  // Xmm6 .. Xmm15
  UINT64 Ssp;
} BASE_LIBRARY_JUMP_BUFFER;
static_assert(sizeof(BASE_LIBRARY_JUMP_BUFFER) == 256 && __builtin_offsetof(BASE_LIBRARY_JUMP_BUFFER, Rip) == 72 &&
                  __builtin_offsetof(BASE_LIBRARY_JUMP_BUFFER, MxCsr) == 80 &&
                  __builtin_offsetof(BASE_LIBRARY_JUMP_BUFFER, XmmBuffer) == 88 &&
                  __builtin_offsetof(BASE_LIBRARY_JUMP_BUFFER, Ssp) == 248,
              "BASE_LIBRARY_JUMP_BUFFER");
#define BASE_LIBRARY_JUMP_BUFFER_ALIGNMENT 8

#define CR4_CET_ENABLE (1ULL << 23)
#define EFLAGS_IF (1ULL << 9)

#ifdef __cplusplus
extern "C" {
#endif

// Returns 0 when it records the point, later the value given to LongJump.
UINTN SetJump(BASE_LIBRARY_JUMP_BUFFER *JumpBuffer) __attribute__((returns_twice));
NAMED_FUNCTION VOID LongJump(BASE_LIBRARY_JUMP_BUFFER *JumpBuffer, UINTN Value) __attribute__((noreturn));
// Backend part of LongJump: restores the registers and returns Value from SetJump.
VOID InternalLongJump(BASE_LIBRARY_JUMP_BUFFER *JumpBuffer, UINTN Value) __attribute__((noreturn));
// Called by SetJump before it records anything.
VOID InternalAssertJumpBuffer(BASE_LIBRARY_JUMP_BUFFER *JumpBuffer);

BOOLEAN GetInterruptState(VOID);
BOOLEAN SaveAndDisableInterrupts(VOID);
BOOLEAN SetInterruptState(BOOLEAN InterruptState);

NAMED_FUNCTION UINTN AsciiStrLen(CONST CHAR8 *String);

#ifdef __cplusplus
}
#endif
