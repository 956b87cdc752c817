/*
 * Declares memory copy, fill and GUID comparison with C linkage.
 */
#pragma once

#include "Base.h"

#ifdef __cplusplus
extern "C" {
#endif
NAMED_FUNCTION VOID *CopyMem(VOID *DestinationBuffer, CONST VOID *SourceBuffer, UINTN Length);
/* Length comes before Value, the reverse of memset. */
NAMED_FUNCTION VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
NAMED_FUNCTION VOID *ZeroMem(VOID *Buffer, UINTN Length);
NAMED_FUNCTION BOOLEAN CompareGuid(CONST EFI_GUID *Guid1, CONST EFI_GUID *Guid2);
#ifdef __cplusplus
}
#endif
