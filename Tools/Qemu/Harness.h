// The QEMU harness: a bare-metal stand-in for the firmware core that loads the module
// image into TSEG, gives it a UEFI system table, SMM Base2/Access2 and an SMM core, calls
// its entry point inside SMM and reports what happened on QEMU's debug console.
#pragma once

#include "Uefi.h"

#include "Cpu/X64/CpuBackend.h"
#include "FirmwareCore/SmmCore.h"
#include "Hw/PmTimer.h"

namespace vantrel::qemu {

// ---- memory of the machine, as the harness divides it (identity-mapped) ----
// Boot-services memory: system table, boot and runtime services, the two protocols,
// the configuration table and the boot-time HOB list.
inline constexpr UINT64 kBootBase = 0x00800000;
inline constexpr UINT64 kBootSize = 0x00400000;
// Boot-services code: the entries of the boot and runtime services and of the boot-time
// protocols the module is handed, one 16-byte jump each to the harness's service in TSEG.
// As on a real platform, the address the module calls lies outside SMRAM.
inline constexpr UINT64 kBootCodeBase = kBootBase + kBootSize;
inline constexpr UINT64 kBootCodeSize = 0x1000;
inline constexpr UINT64 kBootCodeEntrySize = 16;
// SMRAM: TSEG, the top 8 MiB of memory below 4 GiB (the machine has 128 MiB), the one
// range the SMM Access2 protocol reports. It holds SMBASE and the SMRAM copy of the
// harness from 0x07810000 (Harness.ld), the image in its own 2 MiB page (mapped in
// 4 KiB pages with the section protections), SMM core data after it, the SMM pool above.
inline constexpr UINT64 kSmramBase = 0x07800000;
inline constexpr UINT64 kSmramSize = 0x00800000;
inline constexpr UINT64 kImageRegionBase = 0x07A00000;
inline constexpr UINT64 kImageRegionSize = 0x00100000;
inline constexpr UINT64 kSmmCoreBase = kImageRegionBase + kImageRegionSize;
inline constexpr UINT64 kSmmCoreSize = 0x00100000;
inline constexpr UINT64 kSmmPoolBase = kImageRegionBase + 0x00200000;
inline constexpr UINT64 kSmmPoolSize = 0x00200000;
static_assert(kSmmPoolBase + kSmmPoolSize <= kSmramBase + kSmramSize, "SMM memory lies in TSEG");
// The ACPI power-management I/O block (PM timer at +0x08, SMI_EN at +0x30) and the MCH's
// 256 MiB PCI Express window the module reads through: the default board's, or where the
// image's board record puts them. Each link of the harness has its own pair: the outside
// sets it from the record, the SMRAM copy from the start request.
inline constexpr UINT16 kDefaultPmBase = 0x500;
inline constexpr UINT64 kDefaultPciExpressBase = 0x80000000ULL;
extern UINT16 gPmBase;
extern UINT64 gPciExpressBase;

// ---- port I/O and the time-stamp counter: the module's own firmware CPU backend ----

// ---- ACPI PM timer, 24 bits at 3.579545 MHz ----
inline constexpr UINT32 kPmTimerHz = ACPI_PM_TIMER_HZ;
inline UINT32 PmTimer() { return AsmIn32((UINT16)(gPmBase + ACPI_PM_TIMER_OFFSET)) & ACPI_PM_TIMER_MASK; }
inline UINT32 PmTicksSince(UINT32 Start) { return (PmTimer() - Start) & ACPI_PM_TIMER_MASK; }

// ---- PCI configuration space through 0xCF8/0xCFC, bus 0 ----
inline void PciSelect(UINT32 Device, UINT32 Function, UINT8 Register) {
  AsmOut32(0xCF8, 0x80000000u | (Device << 11) | (Function << 8) | (Register & 0xFC));
}
inline UINT32 PciRead32(UINT32 Device, UINT8 Register) {
  PciSelect(Device, 0, Register);
  return AsmIn32(0xCFC);
}
inline void PciWrite32(UINT32 Device, UINT8 Register, UINT32 Value) {
  PciSelect(Device, 0, Register);
  AsmOut32(0xCFC, Value);
}
inline UINT8 PciRead8(UINT32 Device, UINT8 Register) {
  PciSelect(Device, 0, Register);
  return AsmIn8((UINT16)(0xCFC + (Register & 3)));
}
inline void PciWrite8(UINT32 Device, UINT8 Register, UINT8 Value) {
  PciSelect(Device, 0, Register);
  AsmOut8((UINT16)(0xCFC + (Register & 3)), Value);
}

// ---- debug console (port 0xE9) and exit (isa-debug-exit at 0xF4) ----
__attribute__((format(printf, 1, 2))) void Print(const char *Format, ...);
// QEMU exits with status (Code << 1) | 1.
[[noreturn]] void Exit(UINT32 Code);
inline constexpr UINT32 kExitDone = 0;        // the run went to its end; the report says how it went
inline constexpr UINT32 kExitHarness = 0x10;  // the harness could not run the scenario
inline constexpr UINT32 kExitFault = 0x11;    // a processor exception other than a breakpoint
inline constexpr UINT32 kExitSmm = 0x12;      // an SMI found nothing it could run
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
// The image being run, once loaded (exception reports name its symbols).
extern LoadedImage gImage;

// ---- the SMM page tables (SmmPages.cpp) ----
// What a page of TSEG holds, and so how every SMI maps it.
enum class PageKind : UINT8 {
  Absent,    // not mapped: guard pages
  Code,      // read-only, executable
  ReadOnly,  // read-only, not executable
  Data,      // writable, not executable
};
// Builds the SMM page tables by kind, switches to them and writes the boot-services code
// page (then read-only): the open tables every SMI runs on until End of DXE, the sealed
// ones from the End-of-DXE SMI on. TSEG is mapped in 4 KiB pages by kind in both; boot
// memory (all RAM below TSEG but page 0) is writable and not executable in the open
// tables, the boot-services code page executable, and neither is in the sealed ones.
void BuildSmmPages();
// Switches both to the loader's map of all of memory, writable and executable, as a core
// without these protections leaves it (protections=off).
void DropSmmProtections();
// Maps the TSEG pages covering [Base, Base + Size) as Kind, in both tables.
void MapSmramPages(UINT64 Base, UINT64 Size, PageKind Kind);
// Whether Address can be read on the page tables in use.
bool Mapped(UINT64 Address);
// The region of harness memory an address lies in ("the SMM pool", "the guard page below
// the SMI stack", ...), or nullptr.
const char *RegionName(UINT64 Address);

// ---- the firmware core ----
struct BootOptions {
  bool FrequencyHob = false;
  UINT64 Frequency = 2000000000ULL;
  bool SmmHobList = true;
  bool EndOfDxe = false;
};

// Writes the boot-services code page (BuildSmmPages, while it is still writable).
void PlaceBootCode();
void BuildFirmware(const BootOptions &S, EFI_HANDLE *ImageHandle, EFI_SYSTEM_TABLE **SystemTable);
// The service whose entry (in the SMM core, or its jump in boot-services code) lies at
// Address, or nullptr.
const FirmwareCore::ServiceInfo *ServiceAt(UINT64 Address);
// Installs a protocol in the SMM database the way the module's own calls do, with the
// notifications that follow.
EFI_STATUS SmmInstall(EFI_HANDLE *Handle, const EFI_GUID &Guid, VOID *Interface);
void ReportFirmware();
UINT64 UefiHobList();
UINT64 SmmHobList();
EFI_SMM_SYSTEM_TABLE2 *Smst();

// What the notification functions returned while the last SmmInstall ran.
FirmwareCore::NotifyOutcome LastNotifications();

extern UINT32 gUnexpectedCalls;
extern UINT32 gBreakpoints;
extern UINT32 gAbiBroken;

// ---- where an address lies: "image Name+0x12", "harness Name+0x4" ----
// Symbols of the image come from its linker map, kept in SMRAM; those of the harness
// from the list its build appends to the SMRAM copy.
void SetImageSymbols(const char *Map, UINT64 MapSize);
void PrintLocation(UINT64 Address);

extern UINT32 gAbiBroken;

}  // namespace vantrel::qemu

extern "C" {
extern char HarnessTextEnd[], HarnessRodataEnd[];
extern char SmiStackGuard[], SmiStack[], SmiStackTop[], SmiExceptionStackGuard[], SmiExceptionStack[],
    SmiExceptionStackTop[];
EFI_STATUS HarnessCallMsAbi(const VOID *Function, UINT64 Arg1, UINT64 Arg2, UINT64 Arg3);
void HarnessLoadIdt(UINT32 Ist);
extern UINT64 Pml4[512];
extern UINT64 PageDirectory[2048];
extern char HarnessImageStart[], HarnessSmramEnd[], HarnessSmramCopyBase[];
}
