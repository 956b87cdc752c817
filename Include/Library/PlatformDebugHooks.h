// Platform pieces under the debug library: the console error level, the debug
// message protocol client and the halt loop.
#pragma once

#include "Base.h"

#ifdef __cplusplus
extern "C" {
#endif
UINT32 GetDebugPrintErrorLevel(VOID);
UINT32 ReadCmosErrorLevel(VOID);
VOID WriteMessage(CONST CHAR8 *Message, UINTN Length);
UINT32 GetLevelMask(UINT8 Index);
EFI_STATUS ReportCheckpoint(UINT8 Code, UINT64 Value);
VOID CpuDeadLoop(VOID);
#ifdef __cplusplus
}
#endif
