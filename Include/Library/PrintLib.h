// The kit's print library: "%a", "%d", "%r" (plus the usual integer forms), at most
// BufferSize - 1 characters and a zero byte, "\n" written as "\r\n".
#pragma once

#include "Base.h"

#ifdef __cplusplus
extern "C" {
#endif
NAMED_FUNCTION UINTN AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, ...);
NAMED_FUNCTION UINTN AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, VA_LIST Marker);
NAMED_FUNCTION UINTN AsciiBSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, BASE_LIST Marker);
#ifdef __cplusplus
}
#endif
