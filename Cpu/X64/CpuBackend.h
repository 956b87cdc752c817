// Firmware backend of the CPU seam: the real x86-64 instructions, defined inline so that
// each primitive compiles to its instruction at the call site (a port write is one
// `out`, with no call around it). Included by Cpu.h, and by the QEMU harness, which runs
// on the same machine.
#pragma once

extern "C" {

inline UINT8 AsmIn8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
inline UINT16 AsmIn16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
inline UINT32 AsmIn32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
inline VOID AsmOut8(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port)); }
inline VOID AsmOut16(UINT16 Port, UINT16 Value) { __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port)); }
inline VOID AsmOut32(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port)); }

inline UINT8 MmioRead8(UINTN Address) { return *(volatile UINT8 *)Address; }
inline UINT16 MmioRead16(UINTN Address) { return *(volatile UINT16 *)Address; }
inline UINT32 MmioRead32(UINTN Address) { return *(volatile UINT32 *)Address; }
inline UINT8 MmioWrite8(UINTN Address, UINT8 Value) {
  *(volatile UINT8 *)Address = Value;
  return Value;
}
inline UINT16 MmioWrite16(UINTN Address, UINT16 Value) {
  *(volatile UINT16 *)Address = Value;
  return Value;
}
inline UINT32 MmioWrite32(UINTN Address, UINT32 Value) {
  *(volatile UINT32 *)Address = Value;
  return Value;
}

inline UINT64 AsmReadTsc(VOID) {
  UINT32 Low, High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return ((UINT64)High << 32) | Low;
}
inline VOID CpuPause(VOID) { __asm__ __volatile__("pause" ::: "memory"); }
inline VOID CpuBreakpoint(VOID) { __asm__ __volatile__("int3" ::: "memory"); }
inline VOID CpuDebugMessageEntry(UINTN, CONST CHAR8 *, VA_LIST, BASE_LIST) {}
inline UINTN AsmReadEflags(VOID) {
  UINTN Flags;
  __asm__ __volatile__("pushfq\n\tpopq %0" : "=r"(Flags) : : "memory");
  return Flags;
}
inline VOID DisableInterrupts(VOID) { __asm__ __volatile__("cli" ::: "memory"); }
inline VOID EnableInterrupts(VOID) { __asm__ __volatile__("sti" ::: "memory"); }
inline UINTN AsmReadCr4(VOID) {
  UINTN Value;
  __asm__ __volatile__("movq %%cr4, %0" : "=r"(Value));
  return Value;
}

}  // extern "C"
