// Platform pieces under the debug library: the console error level, the debug
// message protocol client and the halt loop.
#pragma once

#include "Base.h"

#ifdef __cplusplus
extern "C" {
#endif
NAMED_FUNCTION UINT32 GetDebugPrintErrorLevel(VOID);
UINT32 ReadCmosErrorLevel(VOID);
NAMED_FUNCTION VOID WriteMessage(CONST CHAR8 *Message, UINTN Length);
NAMED_FUNCTION UINT32 GetLevelMask(UINT8 Index);
NAMED_FUNCTION EFI_STATUS ReportCheckpoint(UINT8 Code, UINT64 Value);
NAMED_FUNCTION VOID CpuDeadLoop(VOID);
#ifdef __cplusplus
}
#endif
