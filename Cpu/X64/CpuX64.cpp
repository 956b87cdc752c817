// Firmware backend of the CPU seam: the real x86-64 instructions.
#include "Cpu.h"

extern "C" {

// The "a" constraint ties the data to AL, AX or EAX, and "Nd" allows a constant port of 0 to 255
// as an immediate or any port in DX, the forms that in and out accept.
UINT8 AsmIn8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
UINT16 AsmIn16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
UINT32 AsmIn32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
VOID AsmOut8(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port)); }
VOID AsmOut16(UINT16 Port, UINT16 Value) { __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port)); }
VOID AsmOut32(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port)); }

// volatile makes the compiler emit the access at this width, neither dropping it nor merging it
// with another.
UINT8 MmioRead8(UINTN Address) { return *(volatile UINT8 *)Address; }
UINT16 MmioRead16(UINTN Address) { return *(volatile UINT16 *)Address; }
UINT32 MmioRead32(UINTN Address) { return *(volatile UINT32 *)Address; }
// Returns the argument without reading the register back.
UINT8 MmioWrite8(UINTN Address, UINT8 Value) {
  *(volatile UINT8 *)Address = Value;
  return Value;
}
UINT16 MmioWrite16(UINTN Address, UINT16 Value) {
  *(volatile UINT16 *)Address = Value;
  return Value;
}
UINT32 MmioWrite32(UINTN Address, UINT32 Value) {
  *(volatile UINT32 *)Address = Value;
  return Value;
}

UINT64 AsmReadTsc(VOID) {
  UINT32 Low, High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  // rdtsc splits the counter over EDX:EAX. High 1 and Low 2 give 0x100000002; the cast must come
  // before the shift, as a 32-bit value cannot be shifted by 32.
  return ((UINT64)High << 32) | Low;
}
// The memory clobber makes a polling loop reload memory after the pause.
VOID CpuPause(VOID) { __asm__ __volatile__("pause" ::: "memory"); }
VOID CpuBreakpoint(VOID) { __asm__ __volatile__("int3" ::: "memory"); }
UINTN AsmReadEflags(VOID) {
  UINTN Flags;
  __asm__ __volatile__("pushfq\n\tpopq %0" : "=r"(Flags) : : "memory");
  return Flags;
}
// The memory clobber keeps the compiler from moving memory accesses across cli.
VOID DisableInterrupts(VOID) { __asm__ __volatile__("cli" ::: "memory"); }
VOID EnableInterrupts(VOID) { __asm__ __volatile__("sti" ::: "memory"); }
UINTN AsmReadCr4(VOID) {
  UINTN Value;
  // Reading CR4 needs ring 0; elsewhere the instruction faults.
  __asm__ __volatile__("movq %%cr4, %0" : "=r"(Value));
  return Value;
}

}  // extern "C"
