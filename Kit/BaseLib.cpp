// Base library: strings, GUIDs, memory, interrupt state and the C half of the jump buffer.
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"

extern "C" {

// Bytes up to the first 8-byte boundary one by one, then whole aligned words: an aligned
// word never crosses a page, so the word that holds the zero byte lies in the string's
// own page.
WORD_READS UINTN AsciiStrLen(CONST CHAR8 *String) {
  CONST CHAR8 *Next = String;
  for (; ((UINTN)Next & 7) != 0; Next++) {
    if (*Next == '\0') {
      return (UINTN)(Next - String);
    }
  }
  for (;; Next += 8) {
    UINT64 Word;
    __builtin_memcpy(&Word, Next, sizeof(Word));
    UINT64 Zeros = (Word - 0x0101010101010101ULL) & ~Word & 0x8080808080808080ULL;
    if (Zeros != 0) {
      // The lowest flagged byte is the first zero byte (little-endian).
      return (UINTN)(Next - String) + (UINTN)(__builtin_ctzll(Zeros) / 8);
    }
  }
}

BOOLEAN CompareGuid(CONST EFI_GUID *Guid1, CONST EFI_GUID *Guid2) {
  // Two 64-bit words each; a copy assumes no alignment and compiles to plain loads.
  UINT64 A[2], B[2];
  __builtin_memcpy(A, Guid1, sizeof(A));
  __builtin_memcpy(B, Guid2, sizeof(B));
  return (BOOLEAN)(((A[0] ^ B[0]) | (A[1] ^ B[1])) == 0);
}

// Overlapping buffers are copied as if through a temporary.
VOID *CopyMem(VOID *DestinationBuffer, CONST VOID *SourceBuffer, UINTN Length) {
  return __builtin_memmove(DestinationBuffer, SourceBuffer, Length);
}

VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value) { return __builtin_memset(Buffer, Value, Length); }

VOID *ZeroMem(VOID *Buffer, UINTN Length) { return SetMem(Buffer, Length, 0); }

BOOLEAN GetInterruptState(VOID) { return (BOOLEAN)((AsmReadEflags() & EFLAGS_IF) != 0); }

BOOLEAN SaveAndDisableInterrupts(VOID) {
  BOOLEAN InterruptState = GetInterruptState();
  DisableInterrupts();
  return InterruptState;
}

BOOLEAN SetInterruptState(BOOLEAN InterruptState) {
  if (InterruptState) {
    EnableInterrupts();
  } else {
    DisableInterrupts();
  }
  return InterruptState;
}

VOID InternalAssertJumpBuffer(BASE_LIBRARY_JUMP_BUFFER *JumpBuffer) {
  ASSERT_AT("SetJump", 27, JumpBuffer != NULL);
  ASSERT_AT("SetJump", 28, ((UINTN)JumpBuffer & (BASE_LIBRARY_JUMP_BUFFER_ALIGNMENT - 1)) == 0);
}

VOID LongJump(BASE_LIBRARY_JUMP_BUFFER *JumpBuffer, UINTN Value) {
  InternalAssertJumpBuffer(JumpBuffer);
  ASSERT_AT("LongJump", 33, Value != 0);
  InternalLongJump(JumpBuffer, Value);
}

}  // extern "C"
