// Base library: strings, GUIDs, memory, interrupt state and the C half of the jump buffer.
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"

extern "C" {

UINTN AsciiStrLen(CONST CHAR8 *String) {
  UINTN Length = 0;
  while (String[Length] != '\0') {
    Length++;
  }
  return Length;
}

BOOLEAN CompareGuid(CONST EFI_GUID *Guid1, CONST EFI_GUID *Guid2) {
  // Two 64-bit words, read bytewise so that no alignment is assumed.
  UINT64 A[2], B[2];
  CopyMem(A, Guid1, sizeof(A));
  CopyMem(B, Guid2, sizeof(B));
  return (BOOLEAN)(A[0] == B[0] && A[1] == B[1]);
}

VOID *CopyMem(VOID *DestinationBuffer, CONST VOID *SourceBuffer, UINTN Length) {
  volatile UINT8 *Destination = (volatile UINT8 *)DestinationBuffer;
  CONST UINT8 *Source = (CONST UINT8 *)SourceBuffer;
  if (Destination < Source || Destination >= Source + Length) {
    for (UINTN Index = 0; Index < Length; Index++) {
      Destination[Index] = Source[Index];
    }
  } else {
    for (UINTN Index = Length; Index > 0; Index--) {
      Destination[Index - 1] = Source[Index - 1];
    }
  }
  return DestinationBuffer;
}

VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  volatile UINT8 *Destination = (volatile UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    Destination[Index] = Value;
  }
  return Buffer;
}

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
