// The one seam between the module and a machine.
//
// Everything the module does to a processor or to hardware goes through these
// primitives. Cpu/X64 implements them with the real instructions for the firmware
// image, inline; Cpu/Host routes them to the simulated machine for the host build.
// Each build puts its backend's directory on the include path, and CpuBackend.h
// comes from there. Module code above this seam never knows which machine it runs on.
#pragma once

#include "Base.h"

#ifdef __cplusplus
extern "C" {
#endif

// Port I/O: one access of the given width each.
UINT8 AsmIn8(UINT16 Port);
UINT16 AsmIn16(UINT16 Port);
UINT32 AsmIn32(UINT16 Port);
VOID AsmOut8(UINT16 Port, UINT8 Value);
VOID AsmOut16(UINT16 Port, UINT16 Value);
VOID AsmOut32(UINT16 Port, UINT32 Value);

// Memory-mapped I/O: one volatile access each.
UINT8 MmioRead8(UINTN Address);
UINT16 MmioRead16(UINTN Address);
UINT32 MmioRead32(UINTN Address);
UINT8 MmioWrite8(UINTN Address, UINT8 Value);
UINT16 MmioWrite16(UINTN Address, UINT16 Value);
UINT32 MmioWrite32(UINTN Address, UINT32 Value);

UINT64 AsmReadTsc(VOID);
VOID CpuPause(VOID);
// Executes the breakpoint instruction (int3), then returns.
VOID CpuBreakpoint(VOID);

// RFLAGS (pushfq), cli and sti.
UINTN AsmReadEflags(VOID);
VOID DisableInterrupts(VOID);
VOID EnableInterrupts(VOID);

// CR4; bit 23 (CET) tells whether shadow stacks are in use.
UINTN AsmReadCr4(VOID);

// The debug library's entry with a message, as a debugger watching the routine sees
// it. On the machine this is nothing (an emulator sees the routine's address); the
// host build tells the simulator, which has no other way to see it.
VOID CpuDebugMessageEntry(UINTN ErrorLevel, CONST CHAR8 *Format, VA_LIST VaListMarker, BASE_LIST BaseListMarker);

#ifdef __cplusplus
}
#endif

#include "CpuBackend.h"
