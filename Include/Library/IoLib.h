// The kit's I/O library: one port access per call, through the CPU seam. Inline, so a
// port access costs what the seam's primitive costs (on the firmware image, the one
// instruction).
#pragma once

#include "Base.h"
#include "Cpu.h"

#ifdef __cplusplus
extern "C" {
#endif
inline UINT8 IoRead8(UINTN Port) { return AsmIn8((UINT16)Port); }
inline UINT8 IoWrite8(UINTN Port, UINT8 Value) {
  AsmOut8((UINT16)Port, Value);
  return Value;
}
inline UINT32 IoRead32(UINTN Port) { return AsmIn32((UINT16)Port); }
inline UINT32 IoWrite32(UINTN Port, UINT32 Value) {
  AsmOut32((UINT16)Port, Value);
  return Value;
}
#ifdef __cplusplus
}
#endif
