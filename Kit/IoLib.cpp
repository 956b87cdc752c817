// I/O library: port accesses through the CPU seam, one access per call.
#include "Library/IoLib.h"

extern "C" {
UINT8 IoRead8(UINTN Port) { return AsmIn8((UINT16)Port); }
UINT8 IoWrite8(UINTN Port, UINT8 Value) {
  AsmOut8((UINT16)Port, Value);
  return Value;
}
UINT32 IoRead32(UINTN Port) { return AsmIn32((UINT16)Port); }
UINT32 IoWrite32(UINTN Port, UINT32 Value) {
  AsmOut32((UINT16)Port, Value);
  return Value;
}
}
