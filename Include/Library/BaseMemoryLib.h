#pragma once

#include "Base.h"

#ifdef __cplusplus
extern "C" {
#endif
VOID *CopyMem(VOID *DestinationBuffer, CONST VOID *SourceBuffer, UINTN Length);
VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
VOID *ZeroMem(VOID *Buffer, UINTN Length);
BOOLEAN CompareGuid(CONST EFI_GUID *Guid1, CONST EFI_GUID *Guid2);
#ifdef __cplusplus
}
#endif
