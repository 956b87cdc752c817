// The serial console: output only, on both legacy UARTs.
#pragma once

#include "Base.h"

#ifdef __cplusplus
extern "C" {
#endif
RETURN_STATUS SerialPortInitialize(VOID);
UINTN SerialPortWrite(UINT8 *Buffer, UINTN NumberOfBytes);
UINT8 UartReadReg(UINTN Base, UINTN Offset);
UINT8 UartWriteReg(UINTN Base, UINTN Offset, UINT8 Value);
// Super I/O routing hook, run first by SerialPortInitialize.
RETURN_STATUS PlatformSerialPortInit(VOID);
VOID SioUartSetup(VOID);
#ifdef __cplusplus
}
#endif
