// Host backend of the CPU seam: the simulated machine installs this table before the
// module runs, and every primitive of Cpu.h becomes a call into it.
#pragma once

#include "Base.h"

typedef struct {
  VOID *Context;
  UINT32 (*In)(VOID *Context, UINT16 Port, UINT8 Width);
  VOID (*Out)(VOID *Context, UINT16 Port, UINT8 Width, UINT32 Value);
  UINT64 (*MmioRead)(VOID *Context, UINTN Address, UINT8 Width);
  VOID (*MmioWrite)(VOID *Context, UINTN Address, UINT8 Width, UINT64 Value);
  UINT64 (*ReadTsc)(VOID *Context);
  VOID (*Pause)(VOID *Context);
  VOID (*Breakpoint)(VOID *Context);
  UINTN (*ReadEflags)(VOID *Context);
  VOID (*SetInterruptFlag)(VOID *Context, BOOLEAN Enabled);
  UINTN (*ReadCr4)(VOID *Context);
  // The debug library's entry: the marker as the library received it (copy it before
  // taking arguments), or the base list when that is not NULL.
  VOID (*DebugMessage)
  (VOID *Context, UINTN ErrorLevel, CONST CHAR8 *Format, VA_LIST VaListMarker, BASE_LIST BaseListMarker);
} VANTREL_HOST_CPU;

#ifdef __cplusplus
extern "C" {
#endif
// Exported by the host build of the module; the loader calls it right after loading.
VOID VantrelHostCpuAttach(CONST VANTREL_HOST_CPU *Cpu);
#ifdef __cplusplus
}
#endif
