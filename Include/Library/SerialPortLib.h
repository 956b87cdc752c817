// The serial console: output only, on both legacy UARTs.
#pragma once

#include "Base.h"

#ifdef __cplusplus
extern "C" {
#endif
NAMED_FUNCTION RETURN_STATUS SerialPortInitialize(VOID);
NAMED_FUNCTION UINTN SerialPortWrite(UINT8 *Buffer, UINTN NumberOfBytes);
UINT8 UartReadReg(UINTN Base, UINTN Offset);
UINT8 UartWriteReg(UINTN Base, UINTN Offset, UINT8 Value);
// Super I/O routing hook, run first by SerialPortInitialize.
NAMED_FUNCTION RETURN_STATUS PlatformSerialPortInit(VOID);
NAMED_FUNCTION VOID SioUartSetup(VOID);
#ifdef __cplusplus
}
#endif
