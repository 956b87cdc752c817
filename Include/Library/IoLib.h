// The kit's I/O library: one port or memory access per call.
#pragma once

#include "Base.h"
#include "Cpu.h"

#ifdef __cplusplus
extern "C" {
#endif
UINT8 IoRead8(UINTN Port);
UINT8 IoWrite8(UINTN Port, UINT8 Value);
UINT32 IoRead32(UINTN Port);
UINT32 IoWrite32(UINTN Port, UINT32 Value);
#ifdef __cplusplus
}
#endif
