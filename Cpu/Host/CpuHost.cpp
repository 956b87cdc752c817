// Host backend of the CPU seam: every primitive is a call into the simulated machine.
#include "Cpu.h"
#include "HostCpu.h"

namespace {
// Stays null until VantrelHostCpuAttach runs, and the primitives below use it without a test, so
// the table has to be attached before the first of them is called.
CONST VANTREL_HOST_CPU *mCpu = nullptr;
}

extern "C" {

// Keeps the pointer and not a copy, so the table must outlive the use of the primitives. A second
// call replaces the first table.
VOID VantrelHostCpuAttach(CONST VANTREL_HOST_CPU *Cpu) { mCpu = Cpu; }

// Widths are passed in bytes. The cast keeps only the bits of that width: if the callback returns
// 0x1FF, the module sees 0xFF.
UINT8 AsmIn8(UINT16 Port) { return (UINT8)mCpu->In(mCpu->Context, Port, 1); }
UINT16 AsmIn16(UINT16 Port) { return (UINT16)mCpu->In(mCpu->Context, Port, 2); }
UINT32 AsmIn32(UINT16 Port) { return mCpu->In(mCpu->Context, Port, 4); }
VOID AsmOut8(UINT16 Port, UINT8 Value) { mCpu->Out(mCpu->Context, Port, 1, Value); }
VOID AsmOut16(UINT16 Port, UINT16 Value) { mCpu->Out(mCpu->Context, Port, 2, Value); }
VOID AsmOut32(UINT16 Port, UINT32 Value) { mCpu->Out(mCpu->Context, Port, 4, Value); }

UINT8 MmioRead8(UINTN Address) { return (UINT8)mCpu->MmioRead(mCpu->Context, Address, 1); }
UINT16 MmioRead16(UINTN Address) { return (UINT16)mCpu->MmioRead(mCpu->Context, Address, 2); }
UINT32 MmioRead32(UINTN Address) { return (UINT32)mCpu->MmioRead(mCpu->Context, Address, 4); }
// The result is the argument itself; the simulated register is not read back.
UINT8 MmioWrite8(UINTN Address, UINT8 Value) {
  mCpu->MmioWrite(mCpu->Context, Address, 1, Value);
  return Value;
}
UINT16 MmioWrite16(UINTN Address, UINT16 Value) {
  mCpu->MmioWrite(mCpu->Context, Address, 2, Value);
  return Value;
}
UINT32 MmioWrite32(UINTN Address, UINT32 Value) {
  mCpu->MmioWrite(mCpu->Context, Address, 4, Value);
  return Value;
}

UINT64 AsmReadTsc(VOID) { return mCpu->ReadTsc(mCpu->Context); }
VOID CpuPause(VOID) { mCpu->Pause(mCpu->Context); }
VOID CpuBreakpoint(VOID) { mCpu->Breakpoint(mCpu->Context); }
UINTN AsmReadEflags(VOID) { return mCpu->ReadEflags(mCpu->Context); }
// Clearing and setting share one callback: FALSE stands for cli, TRUE for sti.
VOID DisableInterrupts(VOID) { mCpu->SetInterruptFlag(mCpu->Context, FALSE); }
VOID EnableInterrupts(VOID) { mCpu->SetInterruptFlag(mCpu->Context, TRUE); }
UINTN AsmReadCr4(VOID) { return mCpu->ReadCr4(mCpu->Context); }
VOID CpuDebugMessageEntry(UINTN ErrorLevel, CONST CHAR8 *Format, VA_LIST VaListMarker, BASE_LIST BaseListMarker) {
  mCpu->DebugMessage(mCpu->Context, ErrorLevel, Format, VaListMarker, BaseListMarker);
}

}  // extern "C"
