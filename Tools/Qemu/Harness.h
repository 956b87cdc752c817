// The QEMU harness: a bare-metal stand-in for the firmware core that loads the module
// image, gives it a UEFI system table, SMM Base2/Access2 and an SMM core, calls its
// entry point and reports what happened on QEMU's debug console.
#pragma once

#include "FirmwareCore/SmmCore.h"
#include "Uefi.h"

namespace harness {

// ---- memory of the machine, as the harness divides it (identity-mapped) ----
// Boot-services memory: system table, boot and runtime services, the two protocols,
// the configuration table and the boot-time HOB list.
inline constexpr UINT64 kBootBase = 0x00800000;
inline constexpr UINT64 kBootSize = 0x00400000;
// SMRAM: a reserved part of RAM that the SMM Access2 protocol reports as the one range.
// The image goes at its start (its 2 MiB page is mapped in 4 KiB pages with the
// section protections), SMM core data after it, the SMM pool in the upper half.
inline constexpr UINT64 kSmramBase = 0x01000000;
inline constexpr UINT64 kSmramSize = 0x00400000;
inline constexpr UINT64 kImageRegionSize = 0x00100000;
inline constexpr UINT64 kSmmCoreBase = kSmramBase + kImageRegionSize;
inline constexpr UINT64 kSmmCoreSize = 0x00100000;
inline constexpr UINT64 kSmmPoolBase = kSmramBase + 0x00200000;
inline constexpr UINT64 kSmmPoolSize = 0x00200000;

// ---- port I/O ----
inline UINT8 In8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
inline UINT32 In32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
inline void Out8(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port)); }
inline void Out32(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port)); }
inline UINT64 ReadTsc() {
  UINT32 Low, High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return ((UINT64)High << 32) | Low;
}

// ---- debug console (port 0xE9) and exit (isa-debug-exit at 0xF4) ----
__attribute__((format(printf, 1, 2))) void Print(const char *Format, ...);
// QEMU exits with status (Code << 1) | 1.
[[noreturn]] void Exit(UINT32 Code);
inline constexpr UINT32 kExitDone = 0;      // the run went to its end; the report says how it went
inline constexpr UINT32 kExitHarness = 0x10;  // the harness could not run the scenario
inline constexpr UINT32 kExitFault = 0x11;    // a processor exception other than a breakpoint
// Reports a reason the scenario cannot run, and exits.
[[noreturn]] __attribute__((format(printf, 1, 2))) void Fail(const char *Format, ...);

const char *StatusName(EFI_STATUS Status);

// ---- the image ----
struct LoadedImage {
  UINT64 Base;
  UINT64 Size;
  UINT64 Entry;
  UINT32 Relocations;  // DIR64 fix-ups applied
  UINT32 Sections;
};
// Checks the PE32+ image, copies headers and sections into the image region, applies the
// base relocations for the new base and maps the sections with their protections.
void LoadImage(const UINT8 *File, UINT64 FileSize, LoadedImage &Image);

// ---- the firmware core ----
struct Scenario {
  bool FrequencyHob = false;
  UINT64 Frequency = 2000000000ULL;
  bool SmmHobList = true;
  bool EndOfDxe = false;
};

void BuildFirmware(const Scenario &S, EFI_HANDLE *ImageHandle, EFI_SYSTEM_TABLE **SystemTable);
// Installs a protocol in the SMM database the way the module's own calls do, with the
// notifications that follow.
EFI_STATUS SmmInstall(EFI_HANDLE *Handle, const EFI_GUID &Guid, VOID *Interface);
void ReportFirmware();
UINT64 UefiHobList();
UINT64 SmmHobList();

// What the notification functions returned while the last SmmInstall ran.
FirmwareCore::NotifyOutcome LastNotifications();

extern UINT32 gUnexpectedCalls;
extern UINT32 gBreakpoints;

}  // namespace harness

extern "C" {
EFI_STATUS HarnessCallMsAbi(const VOID *Function, UINT64 Arg1, UINT64 Arg2, UINT64 Arg3);
void HarnessLoadIdt(void);
extern UINT64 Pml4[512];
extern UINT64 PageDirectory[2048];
}
