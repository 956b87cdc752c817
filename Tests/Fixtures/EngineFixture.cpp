// A small driver image for the image engine's own tests: every way the engine lets an
// image reach the platform (calls with stack arguments, services, nested calls, port
// and PCI Express accesses, the CPU-seam instructions, large frames) and the faults
// it must stop (execution outside the image, writes to code, unmapped memory).
// Built like the real image: freestanding, Windows x64 target, linked by lld-link with
// the firmware CPU seam and compiler intrinsics.
#include "Base.h"
#include "Cpu.h"

typedef UINT64(EFIAPI *SERVICE6)(UINT64, UINT64, UINT64, UINT64, UINT64, UINT64);
typedef UINT64(EFIAPI *SERVICE0)(VOID);

extern "C" {

NAMED_VARIABLE UINT64 gCounter = 7;
NAMED_VARIABLE UINT64 *gCounterPointer = &gCounter;  // a relocated pointer
NAMED_VARIABLE UINT64 gArgs[8];
NAMED_VARIABLE UINT64 gSeam[8];

NAMED_FUNCTION EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE ImageHandle, VOID *SystemTable) {
  return *gCounterPointer == 7 ? EFI_SUCCESS : EFI_LOAD_ERROR;
}

// Stores its eight arguments, so the caller's stack layout can be checked.
NAMED_FUNCTION UINT64 EFIAPI FixtureArgs(UINT64 A, UINT64 B, UINT64 C, UINT64 D, UINT64 E, UINT64 F, UINT64 G,
                                         UINT64 H) {
  gArgs[0] = A, gArgs[1] = B, gArgs[2] = C, gArgs[3] = D;
  gArgs[4] = E, gArgs[5] = F, gArgs[6] = G, gArgs[7] = H;
  return A + B + C + D + E + F + G + H;
}

// Calls a six-argument service and returns its result plus one.
NAMED_FUNCTION UINT64 EFIAPI FixtureCallService(SERVICE6 Service) { return Service(11, 22, 33, 44, 55, 66) + 1; }

NAMED_FUNCTION UINT64 EFIAPI FixtureAdd(UINT64 A, UINT64 B) { return A + B; }

// Keeps values in non-volatile registers across a service that calls back into the
// image; they must survive the nested run.
__attribute__((noinline)) UINT64 Mix(UINT64 X, UINT64 Y) { return X * 31 + Y; }
NAMED_FUNCTION UINT64 EFIAPI FixtureNested(SERVICE0 Service, UINT64 Seed) {
  UINT64 A = Mix(Seed, 1), B = Mix(Seed, 2), C = Mix(Seed, 3);
  UINT64 R = Service();
  return Mix(Mix(Mix(R, A), B), C);
}

// One access of every width, in a fixed order.
NAMED_FUNCTION VOID EFIAPI FixturePorts(VOID) {
  AsmOut8(0x70, 0x6F);
  gSeam[0] = AsmIn8(0x71);
  AsmOut16(0x1230, 0xBEEF);
  AsmOut32(0x1234, 0xCAFEF00D);
  gSeam[1] = AsmIn16(0x1230);
  gSeam[2] = AsmIn32(0x1234);
  gSeam[3] = MmioRead8(0x800000FC);
  gSeam[4] = MmioRead32(0x80000000);
  MmioWrite16(0x80000010, 0x1234);
}

// The CPU-seam instructions, in the order a test expects in the trace.
NAMED_FUNCTION VOID EFIAPI FixtureCpu(VOID) {
  gSeam[0] = AsmReadTsc();
  CpuPause();
  CpuBreakpoint();
  gSeam[1] = AsmReadEflags();
  DisableInterrupts();
  gSeam[2] = AsmReadEflags();
  EnableInterrupts();
  gSeam[3] = AsmReadEflags();
  gSeam[4] = AsmReadCr4();
  gSeam[5] = AsmReadTsc();
}

// A frame larger than two pages: the compiler probes it through __chkstk.
__attribute__((noinline)) UINT64 Touch(volatile UINT8 *Buffer, UINT64 Length, UINT64 N) {
  UINT64 Sum = 0;
  for (UINT64 I = 0; I < Length; I += 512) Buffer[I] = (UINT8)(I / 512 + N);
  for (UINT64 I = 0; I < Length; I += 512) Sum += Buffer[I];
  return Sum;
}
NAMED_FUNCTION UINT64 EFIAPI FixtureBigFrame(UINT64 N) {
  UINT8 Buffer[3 * 4096 + 100];
  return Touch(Buffer, sizeof(Buffer), N);
}

// Faults the engine must stop.
NAMED_FUNCTION UINT64 EFIAPI FixtureJump(UINT64 Address) { return ((SERVICE0)Address)(); }
NAMED_FUNCTION UINT64 EFIAPI FixtureRead(UINT64 Address) { return *(volatile UINT64 *)Address; }
NAMED_FUNCTION VOID EFIAPI FixtureWriteCode(VOID) { *(volatile UINT8 *)(UINTN)&FixtureAdd = 0xCC; }
NAMED_FUNCTION VOID EFIAPI FixtureWrite(UINT64 Address, UINT64 Value) { *(volatile UINT64 *)Address = Value; }
// Waits for a flag in memory that nothing sets: a loop that touches no device.
NAMED_FUNCTION VOID EFIAPI FixtureSpin(UINT64 Address) {
  while (*(volatile UINT64 *)Address == 0) {
  }
}
NAMED_FUNCTION UINT64 FixtureRecurse(UINT64 Depth) {
  volatile UINT8 Pad[256];
  Pad[0] = (UINT8)Depth;
  return Depth == 0 ? Pad[0] : FixtureRecurse(Depth - 1) + Pad[0];
}

}  // extern "C"
