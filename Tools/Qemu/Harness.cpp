// The harness's run: reads the multiboot information, sets the chipset up the way
// platform firmware leaves it for the module (PM timer I/O base, PCI Express window,
// CMOS settings), loads the image from the multiboot module, builds the firmware, calls
// the image entry point, optionally signals End of DXE, and reports every outcome on the
// debug console. Scenario options come from the kernel command line:
//
// the same names and meanings as vantrel boot's options:
//
//   hob=no-frequency|HZ    the HOB list in the UEFI configuration table: without the
//                          frequency HOB (the module measures; the default) or with one
//                          carrying HZ
//   smm-hob=none           no HOB list in the SMM configuration table (default: a copy)
//   end-of-dxe             install the End-of-DXE protocol after the start
//   console-level=MASK     CMOS 0x7A..0x7D, least significant byte first (default 0xFFFFFFFF)
//   rate=BITS              console rate through CMOS 0x6F: 115200 (default), 57600, 19200, 9600
//   peek=NAME@RVA          report the module's 64-bit global at RVA after the start (and
//                          after End of DXE); repeatable
#include "Guids.h"
#include "Harness.h"

namespace harness {

UINT32 gBreakpoints = 0;

namespace {

constexpr UINT32 kMultibootMagic = 0x2BADB002;
constexpr UINT32 kMultibootMemory = 1u << 0;
constexpr UINT32 kMultibootCommandLine = 1u << 2;
constexpr UINT32 kMultibootModules = 1u << 3;

struct MultibootInfo {
  UINT32 Flags;
  UINT32 MemLower;
  UINT32 MemUpper;
  UINT32 BootDevice;
  UINT32 CommandLine;
  UINT32 ModuleCount;
  UINT32 ModuleAddress;
};
struct MultibootModule {
  UINT32 Start;
  UINT32 End;
  UINT32 String;
  UINT32 Reserved;
};

// ---- chipset ----
constexpr UINT16 kPciAddressPort = 0xCF8;
constexpr UINT16 kPciDataPort = 0xCFC;
constexpr UINT32 kLpcDevice = 0x1F;        // ICH9 LPC bridge, 0:1f.0
constexpr UINT8 kLpcPmBase = 0x40;
constexpr UINT8 kLpcAcpiControl = 0x44;
constexpr UINT8 kLpcAcpiEnable = 0x80;
constexpr UINT8 kMchPciExpressBar = 0x60;  // MCH 0:0.0, 64-bit
constexpr UINT16 kPmBase = 0x500;          // the module's ACPI I/O base
constexpr UINT16 kPmTimerPort = kPmBase + 0x08;
constexpr UINT32 kPmTimerHz = 3579545;
constexpr UINT64 kPciExpressBase = 0x80000000ULL;  // the module's window, 256 MiB

UINT32 PciAddress(UINT32 Device, UINT8 Register) { return 0x80000000u | (Device << 11) | (Register & 0xFC); }
UINT32 PciRead32(UINT32 Device, UINT8 Register) {
  Out32(kPciAddressPort, PciAddress(Device, Register));
  return In32(kPciDataPort);
}
void PciWrite32(UINT32 Device, UINT8 Register, UINT32 Value) {
  Out32(kPciAddressPort, PciAddress(Device, Register));
  Out32(kPciDataPort, Value);
}

UINT32 PmTimer() { return In32(kPmTimerPort) & 0x00FFFFFF; }
UINT32 PmTicksSince(UINT32 Start) { return (PmTimer() - Start) & 0x00FFFFFF; }

UINT8 CmosRead(UINT8 Index) {
  Out8(0x70, Index);
  return In8(0x71);
}
void CmosWrite(UINT8 Index, UINT8 Value) {
  Out8(0x70, Index);
  Out8(0x71, Value);
}

// Sets the PM I/O base the module expects and turns ACPI decoding on.
bool EnablePmTimer() {
  UINT32 Id = PciRead32(kLpcDevice, 0x00);
  Print("lpc: 0:1f.0 id %04x:%04x, pmbase was 0x%x\n", Id & 0xFFFF, Id >> 16,
        PciRead32(kLpcDevice, kLpcPmBase) & 0xFF80);
  PciWrite32(kLpcDevice, kLpcPmBase, kPmBase);
  UINT32 Control = PciRead32(kLpcDevice, kLpcAcpiControl);
  PciWrite32(kLpcDevice, kLpcAcpiControl, Control | kLpcAcpiEnable);
  UINT32 First = PmTimer();
  for (UINT32 I = 0; I < 1000000; ++I)
    if (PmTimer() != First) {
      Print("pm timer: base 0x%x, port 0x%x counting\n", kPmBase, kPmTimerPort);
      return true;
    }
  Print("pm timer: port 0x%x does not count\n", kPmTimerPort);
  return false;
}

// Moves the MCH's PCI Express window to the base the module reads (below 4 GiB RAM
// stays under it: the machine has far less memory than 2 GiB).
void EnablePciExpressWindow() {
  UINT32 Id = PciRead32(0, 0x00);
  UINT32 Low = PciRead32(0, kMchPciExpressBar);
  Print("mch: 0:0.0 id %04x:%04x, window was 0x%x%s\n", Id & 0xFFFF, Id >> 16, Low & 0xF0000000u,
        (Low & 1) ? "" : " (off)");
  PciWrite32(0, kMchPciExpressBar, 0);  // off while it moves
  PciWrite32(0, kMchPciExpressBar + 4, 0);
  PciWrite32(0, kMchPciExpressBar, (UINT32)kPciExpressBase | 0x1);  // 256 MiB, enabled
  UINT32 ViaWindow = *(volatile UINT32 *)(UINTN)kPciExpressBase;
  UINT8 Register = *(volatile UINT8 *)(UINTN)(kPciExpressBase + 0xFC);
  Print("pcie window: 0x%llx, 0:0.0 reads %04x:%04x through it, register 0xFC = 0x%02x\n", kPciExpressBase,
        ViaWindow & 0xFFFF, ViaWindow >> 16, Register);
  if (ViaWindow != Id) Fail("the PCI Express window does not decode");
}

// TSC ticks over Milliseconds of the PM timer: the reference the module's figure is
// weighed against, over a window 500 times longer than the module's.
UINT64 MeasureTsc(UINT32 Milliseconds) {
  UINT32 Ticks = (UINT32)((UINT64)kPmTimerHz * Milliseconds / 1000);
  UINT32 Start = PmTimer();
  while (PmTimer() == Start) {
  }
  Start = PmTimer();
  UINT64 Tsc0 = ReadTsc();
  while (PmTicksSince(Start) < Ticks) {
  }
  UINT64 Tsc1 = ReadTsc();
  return (Tsc1 - Tsc0) * kPmTimerHz / Ticks;
}

void ReportUart(UINT16 Base) {
  UINT8 Lcr = In8(Base + 3);
  Out8(Base + 3, Lcr | 0x80);
  UINT32 Divisor = In8(Base + 0) | ((UINT32)In8(Base + 1) << 8);
  Out8(Base + 3, Lcr);
  Print("uart 0x%x: lcr 0x%02x divisor %u ier 0x%02x mcr 0x%02x iir 0x%02x lsr 0x%02x\n", Base, Lcr, Divisor,
        In8(Base + 1), In8(Base + 4), In8(Base + 2), In8(Base + 5));
}

// ---- options ----
struct Peek {
  const char *Name;
  UINT32 NameLength;
  UINT64 Rva;
};
Peek mPeeks[8];
UINT32 mPeekCount;
UINT32 mCmosLevel = 0xFFFFFFFF;
UINT32 mCmosRate = 0;

bool Starts(const char *Token, UINT32 Length, const char *Prefix, const char **Rest) {
  UINT32 I = 0;
  for (; Prefix[I] != '\0'; ++I)
    if (I >= Length || Token[I] != Prefix[I]) return false;
  *Rest = Token + I;
  return true;
}
bool Equals(const char *Token, UINT32 Length, const char *Word) {
  const char *Rest;
  return Starts(Token, Length, Word, &Rest) && Rest == Token + Length;
}
UINT64 Number(const char *P, const char *End) {
  UINT64 V = 0;
  bool Hex = End - P > 2 && P[0] == '0' && (P[1] == 'x' || P[1] == 'X');
  if (Hex) P += 2;
  if (P == End) Fail("option value missing");
  for (; P < End; ++P) {
    UINT32 D;
    if (*P >= '0' && *P <= '9') D = *P - '0';
    else if (Hex && *P >= 'a' && *P <= 'f') D = *P - 'a' + 10;
    else if (Hex && *P >= 'A' && *P <= 'F') D = *P - 'A' + 10;
    else Fail("bad number in option");
    V = V * (Hex ? 16 : 10) + D;
  }
  return V;
}

void ParseOptions(const char *Line, Scenario &S) {
  const char *P = Line;
  bool First = true;
  while (*P != '\0') {
    while (*P == ' ') ++P;
    const char *Token = P;
    while (*P != '\0' && *P != ' ') ++P;
    UINT32 Length = (UINT32)(P - Token);
    if (Length == 0) break;
    const char *End = Token + Length;
    const char *V;
    if (First) {  // QEMU's multiboot loader puts the kernel's file name first
      First = false;
      continue;
    }
    if (Equals(Token, Length, "hob=no-frequency")) S.FrequencyHob = false;
    else if (Starts(Token, Length, "hob=", &V)) S.FrequencyHob = true, S.Frequency = Number(V, End);
    else if (Equals(Token, Length, "smm-hob=none")) S.SmmHobList = false;
    else if (Equals(Token, Length, "end-of-dxe")) S.EndOfDxe = true;
    else if (Starts(Token, Length, "console-level=", &V)) mCmosLevel = (UINT32)Number(V, End);
    else if (Starts(Token, Length, "rate=", &V)) {
      const UINT64 Rate = Number(V, End);
      if (Rate == 115200) mCmosRate = 0x00;
      else if (Rate == 57600) mCmosRate = 0x02;
      else if (Rate == 19200) mCmosRate = 0x04;
      else if (Rate == 9600) mCmosRate = 0x06;
      else Fail("rate is one of 115200, 57600, 19200, 9600");
    }
    else if (Starts(Token, Length, "peek=", &V)) {
      const char *At = V;
      while (At < End && *At != '@') ++At;
      if (At == End || mPeekCount == ARRAY_SIZE(mPeeks)) Fail("peek wants NAME@RVA");
      mPeeks[mPeekCount++] = {V, (UINT32)(At - V), Number(At + 1, End)};
    } else {
      Print("harness error: unknown option '");
      for (UINT32 I = 0; I < Length; ++I) Print("%c", Token[I]);
      Print("'\n");
      Exit(kExitHarness);
    }
  }
}

LoadedImage mImage;

void ReportPeeks(const char *Stage) {
  for (UINT32 I = 0; I < mPeekCount; ++I) {
    const Peek &K = mPeeks[I];
    if (K.Rva + 8 > mImage.Size) Fail("peek RVA 0x%llx is outside the image", K.Rva);
    UINT64 Value = *(volatile UINT64 *)(UINTN)(mImage.Base + K.Rva);
    Print("peek %s ", Stage);
    for (UINT32 C = 0; C < K.NameLength; ++C) Print("%c", K.Name[C]);
    Print(" = 0x%llx (%llu)\n", Value, Value);
  }
}

UINT32 mAbiBroken;

}  // namespace

}  // namespace harness

using namespace harness;

extern "C" {

struct ExceptionFrame {
  UINT64 R15, R14, R13, R12, R11, R10, R9, R8, Rdi, Rsi, Rbp, Rbx, Rdx, Rcx, Rax;
  UINT64 Vector, ErrorCode, Rip, Cs, Rflags, Rsp, Ss;
};

// A breakpoint is how the module's assertions stop; it is counted and the module goes
// on, as under a debugger that continues. Every other exception ends the run.
void HarnessException(ExceptionFrame *F) {
  UINT64 Rva = F->Rip - mImage.Base;
  bool InImage = mImage.Base != 0 && F->Rip >= mImage.Base && Rva < mImage.Size;
  if (F->Vector == 3) {
    ++gBreakpoints;
    Print("breakpoint: rip 0x%llx%s", F->Rip, InImage ? " (image rva " : "\n");
    if (InImage) Print("0x%llx)\n", Rva);
    return;
  }
  UINT64 Cr2;
  __asm__ __volatile__("mov %%cr2, %0" : "=r"(Cr2));
  Print("fault: vector %llu error 0x%llx rip 0x%llx cr2 0x%llx rsp 0x%llx\n", F->Vector, F->ErrorCode, F->Rip, Cr2,
        F->Rsp);
  if (InImage) Print("fault: in the image at rva 0x%llx\n", Rva);
  Exit(kExitFault);
}

void HarnessAbiBroken(UINT32 Mask) {
  ++mAbiBroken;
  Print("abi: non-volatile registers changed across a call, mask 0x%x (rbx r12 r13 r14 r15 rsi rdi rbp)\n", Mask);
}

[[noreturn]] void HarnessMain(UINT32 Magic, UINT32 InfoAddress) {
  UINT64 Tsc0 = ReadTsc();
  HarnessLoadIdt();
  Print("vantrel qemu harness\n");
  if (Magic != kMultibootMagic) Fail("not started by a multiboot loader (magic 0x%x)", Magic);
  const auto *Info = (const MultibootInfo *)(UINTN)InfoAddress;

  Scenario S;
  if (Info->Flags & kMultibootCommandLine) {
    const char *Line = (const char *)(UINTN)Info->CommandLine;
    Print("command line: %s\n", Line);
    ParseOptions(Line, S);
  }
  if (!(Info->Flags & kMultibootMemory) || (UINT64)Info->MemUpper * 1024 + 0x100000 < kSmramBase + kSmramSize)
    Fail("too little memory for SMRAM at 0x%llx", kSmramBase);
  if ((UINT64)Info->MemUpper * 1024 + 0x100000 > kPciExpressBase) Fail("RAM reaches the PCI Express window");
  if (!(Info->Flags & kMultibootModules) || Info->ModuleCount < 1) Fail("no image: pass it with -initrd");
  const auto *Module = (const MultibootModule *)(UINTN)Info->ModuleAddress;
  if (Module->End > kBootBase || Module->End <= Module->Start)
    Fail("the image module at 0x%x..0x%x overlaps harness memory", Module->Start, Module->End);

  // Platform state the module expects from earlier firmware.
  bool TimerWorks = EnablePmTimer();
  if (!TimerWorks && !S.FrequencyHob) Fail("no frequency HOB and no PM timer: the module's timer loop would not end");
  EnablePciExpressWindow();
  for (UINT8 I = 0; I < 4; ++I) CmosWrite((UINT8)(0x7A + I), (UINT8)(mCmosLevel >> (8 * I)));
  CmosWrite(0x6F, (UINT8)mCmosRate);
  UINT32 LevelBack = 0;
  for (UINT8 I = 0; I < 4; ++I) LevelBack |= (UINT32)CmosRead((UINT8)(0x7A + I)) << (8 * I);
  Print("cmos: level 0x%08x (0x7A..0x7D), rate 0x%02x (0x6F)\n", LevelBack, CmosRead(0x6F));
  if (LevelBack != mCmosLevel) Fail("CMOS did not keep the level bytes");
  Out8(0x4E, 0x20);
  Print("super i/o: 0x4F reads 0x%02x (nothing decodes 0x4E/0x4F on this machine)\n", In8(0x4F));
  if (TimerWorks) {
    UINT64 Hz = MeasureTsc(50);
    Print("tsc: harness reference %llu Hz over 50 ms of the PM timer\n", Hz);
  }

  LoadImage((const UINT8 *)(UINTN)Module->Start, Module->End - Module->Start, mImage);
  Print("image: %u bytes at 0x%x, loaded at 0x%llx, size 0x%llx, %u sections, %u relocations, entry rva 0x%llx\n",
        Module->End - Module->Start, Module->Start, mImage.Base, mImage.Size, mImage.Sections, mImage.Relocations,
        mImage.Entry - mImage.Base);

  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  BuildFirmware(S, &ImageHandle, &SystemTable);
  Print("hob: uefi list 0x%llx, smm list 0x%llx, frequency hob %s", UefiHobList(), SmmHobList(),
        S.FrequencyHob ? "" : "absent\n");
  if (S.FrequencyHob) Print("%llu\n", S.Frequency);

  Print("entry: calling 0x%llx\n", mImage.Entry);
  UINT32 Pm0 = TimerWorks ? PmTimer() : 0;
  UINT64 Tsc1 = ReadTsc();
  EFI_STATUS Status = HarnessCallMsAbi((const VOID *)(UINTN)mImage.Entry, (UINT64)(UINTN)ImageHandle,
                                       (UINT64)(UINTN)SystemTable, 0);
  UINT64 Tsc2 = ReadTsc();
  UINT32 PmTicks = TimerWorks ? PmTicksSince(Pm0) : 0;
  Print("entry: status 0x%llx (%s)\n", Status, StatusName(Status));
  Print("entry: %llu tsc ticks", Tsc2 - Tsc1);
  if (TimerWorks) Print(", %llu us by the PM timer", (UINT64)PmTicks * 1000000 / kPmTimerHz);
  Print("\n");
  ReportPeeks("entry");
  ReportUart(0x3F8);
  ReportUart(0x2F8);

  if (S.EndOfDxe) {
    const EFI_GUID EndOfDxe = EFI_SMM_END_OF_DXE_PROTOCOL_GUID;
    EFI_HANDLE Handle = nullptr;
    Print("end-of-dxe: installing gEfiSmmEndOfDxeProtocolGuid\n");
    EFI_STATUS Installed = SmmInstall(&Handle, EndOfDxe, nullptr);
    NotifyResult N = LastNotifications();
    Print("end-of-dxe: install %s, %u notification(s) called, %s\n", StatusName(Installed), N.Calls,
          N.Calls == 0 ? "none" : N.AllSucceeded ? "all returned Success" : "one failed");
    ReportPeeks("end-of-dxe");
  }

  ReportFirmware();
  Print("breakpoints: %u\n", gBreakpoints);
  Print("abi violations: %u\n", mAbiBroken);
  Print("harness: %llu tsc ticks from start to report\n", ReadTsc() - Tsc0);
  Print("done\n");
  Exit(kExitDone);
}

}  // extern "C"
