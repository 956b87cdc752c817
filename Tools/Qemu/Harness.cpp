// The harness's run outside SMM: reads the multiboot information, sets the chipset up the
// way platform firmware leaves it for the module (PM timer I/O base, PCI Express window,
// CMOS settings; the two bases from the image's board record when it has one, else the
// default board's), sets SMRAM up and locks it, then has SMIs do the rest inside SMM: load
// the image into SMRAM, build the firmware, call the entry point, check that the module's
// SMRAM kept what it held while the outside wrote over TSEG, optionally signal End of
// DXE, and report. Everything is reported on the debug console. The multiboot modules are
// the image and, optionally, its linker map (for symbols in exception reports). Boot
// options come from the kernel command line, with vantrel boot's names and meanings where
// both have the setting:
//
//   hob=no-frequency|HZ    the HOB list in the UEFI configuration table: without the
//                          frequency HOB (the module measures; the default) or with one
//                          carrying HZ
//   smm-hob=none           no HOB list in the SMM configuration table (default: a copy)
//   end-of-dxe             install the End-of-DXE protocol after the start
//   console-level=MASK     CMOS 0x7A..0x7D, least significant byte first (default 0xFFFFFFFF)
//   rate=BITS              console rate through CMOS 0x6F: 115200 (default), 57600, 19200, 9600
//   peek=NAME@RVA          report the module's 64-bit global at RVA after the start (and
//                          after End of DXE), read inside SMM; repeatable
//   probe=CASE             CMOS 0x6E names the breach the probe image (Probe/Probe.cpp),
//                          booted in the module's place, performs: read-outside, ...
//   smm-config=outside     the SMST's configuration table lies outside SMRAM, where the
//                          module's End-of-DXE notification must not reach
//   protections=off        the SMM page tables map all of memory, writable and executable,
//                          in every SMI: what the protections catch goes unnoticed
#include "FirmwareCore/PeFile.h"
#include "Smram.h"
#include "BoardRecord.h"
#include "Hw/Cmos.h"
#include "Hw/PmTimer.h"
#include "Hw/SuperIo.h"
#include "Hw/Uart16550.h"
#include "Probe/ProbeCases.h"

namespace vantrel::qemu {

UINT16 gPmBase = kDefaultPmBase;
UINT64 gPciExpressBase = kDefaultPciExpressBase;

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
constexpr UINT32 kLpcDevice = 0x1F;  // ICH9 LPC bridge, 0:1f.0
constexpr UINT8 kLpcPmBase = 0x40;
constexpr UINT8 kLpcAcpiControl = 0x44;
constexpr UINT8 kLpcAcpiEnable = 0x80;
constexpr UINT8 kMchPciExpressBar = 0x60;  // MCH 0:0.0, 64-bit

UINT8 CmosRead(UINT8 Index) {
  AsmOut8(CMOS_INDEX_PORT, Index);
  return AsmIn8(CMOS_DATA_PORT);
}
void CmosWrite(UINT8 Index, UINT8 Value) {
  AsmOut8(CMOS_INDEX_PORT, Index);
  AsmOut8(CMOS_DATA_PORT, Value);
}

// Sets the PM I/O base the module expects and turns ACPI decoding on.
bool EnablePmTimer() {
  UINT32 Id = PciRead32(kLpcDevice, 0x00);
  Print("lpc: 0:1f.0 id %04x:%04x, pmbase was 0x%x\n", Id & 0xFFFF, Id >> 16,
        PciRead32(kLpcDevice, kLpcPmBase) & 0xFF80);
  PciWrite32(kLpcDevice, kLpcPmBase, gPmBase);
  UINT32 Control = PciRead32(kLpcDevice, kLpcAcpiControl);
  PciWrite32(kLpcDevice, kLpcAcpiControl, Control | kLpcAcpiEnable);
  UINT32 First = PmTimer();
  for (UINT32 I = 0; I < 1000000; ++I)
    if (PmTimer() != First) {
      Print("pm timer: base 0x%x, port 0x%x counting\n", gPmBase, gPmBase + ACPI_PM_TIMER_OFFSET);
      return true;
    }
  Print("pm timer: port 0x%x does not count\n", gPmBase + ACPI_PM_TIMER_OFFSET);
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
  PciWrite32(0, kMchPciExpressBar, (UINT32)gPciExpressBase | 0x1);  // 256 MiB, enabled
  UINT32 ViaWindow = *(volatile UINT32 *)(UINTN)gPciExpressBase;
  UINT8 Register = *(volatile UINT8 *)(UINTN)(gPciExpressBase + 0xFC);
  Print("pcie window: 0x%llx, 0:0.0 reads %04x:%04x through it, register 0xFC = 0x%02x\n", gPciExpressBase,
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
  UINT64 Tsc0 = AsmReadTsc();
  while (PmTicksSince(Start) < Ticks) {
  }
  UINT64 Tsc1 = AsmReadTsc();
  return (Tsc1 - Tsc0) * kPmTimerHz / Ticks;
}

// ---- options ----
SmmRequest mRequest;
UINT32 mCmosLevel = 0xFFFFFFFF;
UINT32 mCmosRate = 0;
UINT8 mProbeCase = 0;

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
    if (*P >= '0' && *P <= '9')
      D = *P - '0';
    else if (Hex && *P >= 'a' && *P <= 'f')
      D = *P - 'a' + 10;
    else if (Hex && *P >= 'A' && *P <= 'F')
      D = *P - 'A' + 10;
    else
      Fail("bad number in option");
    V = V * (Hex ? 16 : 10) + D;
  }
  return V;
}

void ParseOptions(const char *Line, SmmRequest &R) {
  BootOptions &S = R.S;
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
    if (Equals(Token, Length, "hob=no-frequency"))
      S.FrequencyHob = false;
    else if (Equals(Token, Length, "hob=none"))
      Fail("hob=none: the harness always publishes a HOB list; hob=no-frequency leaves out the frequency HOB");
    else if (Starts(Token, Length, "hob=", &V))
      S.FrequencyHob = true, S.Frequency = Number(V, End);
    else if (Equals(Token, Length, "smm-hob=none"))
      S.SmmHobList = false;
    else if (Equals(Token, Length, "end-of-dxe"))
      S.EndOfDxe = true;
    else if (Starts(Token, Length, "console-level=", &V))
      mCmosLevel = (UINT32)Number(V, End);
    else if (Starts(Token, Length, "rate=", &V)) {
      const UINT64 Rate = Number(V, End);
      UINT32 Select = ARRAY_SIZE(CMOS_SERIAL_RATES);
      for (UINT32 I = 0; I < ARRAY_SIZE(CMOS_SERIAL_RATES); ++I)
        if (Rate == CMOS_SERIAL_RATES[I]) Select = I;
      if (Select == ARRAY_SIZE(CMOS_SERIAL_RATES)) Fail("rate is one of 115200, 57600, 19200, 9600");
      mCmosRate = Select << CMOS_SERIAL_RATE_SHIFT;
    } else if (Starts(Token, Length, "probe=", &V)) {
      mProbeCase = 0;
#define X(Number, Name, Id) \
  if (Equals(V, (UINT32)(End - V), Name)) mProbeCase = Number;
      VANTREL_PROBE_CASES(X)
#undef X
      if (mProbeCase == 0) Fail("probe: no such case (Tools/Qemu/Probe/ProbeCases.h)");
    } else if (Equals(Token, Length, "smm-config=outside"))
      R.ConfigOutside = true;
    else if (Equals(Token, Length, "protections=off"))
      R.Unprotected = true;
    else if (Starts(Token, Length, "peek=", &V)) {
      const char *At = V;
      while (At < End && *At != '@') ++At;
      if (At == End || R.PeekCount == ARRAY_SIZE(R.Peeks)) Fail("peek wants NAME@RVA");
      SmmPeek &K = R.Peeks[R.PeekCount++];
      if (At - V >= (INT64)sizeof(K.Name)) Fail("peek name too long");
      __builtin_memcpy(K.Name, V, At - V);
      K.Rva = Number(At + 1, End);
    } else {
      Print("harness error: unknown option '");
      for (UINT32 I = 0; I < Length; ++I) Print("%c", Token[I]);
      Print("'\n");
      Exit(kExitHarness);
    }
  }
}

// ---- the image's board record ----
// The record (Include/BoardRecord.h): the build checked every value, this takes the two
// the chipset must match.

bool Matches(const UINT8 *At, const UINT8 *End, const char *Text) {
  for (; *Text != '\0'; ++Text, ++At)
    if (At >= End || *At != (UINT8)*Text) return false;
  return true;
}

// The value of "KEY = " in the record [Record, End), or false when it is not there.
bool RecordValue(const UINT8 *Record, const UINT8 *End, const char *Key, UINT64 *Value) {
  for (const UINT8 *Line = Record; Line < End;) {
    const UINT8 *Next = Line;
    while (Next < End && *Next != '\n') ++Next;
    const char *K = Key;
    const UINT8 *P = Line;
    while (*K != '\0' && P < Next && *P == (UINT8)*K) ++K, ++P;
    if (*K == '\0' && Matches(P, Next, " = ")) {
      *Value = Number((const char *)P + 3, (const char *)Next);
      return true;
    }
    Line = Next + 1;
  }
  return false;
}

// The board's primary UART, whose registers the report shows: the default board's, or
// where the record puts it.
UINT16 mPrimaryUart = UART_COM1_BASE;

// Takes the ACPI I/O base and the PCI Express window from the image's board record, and
// refuses what q35 and the harness's SMM page tables cannot give the module.
void ReadBoardRecord(const UINT8 *Image, UINT64 Size) {
  const UINT8 *End = Image + Size, *Record = nullptr;
  for (const UINT8 *P = Image; P < End && !Record; ++P)
    if (Matches(P, End, BOARD_RECORD_SIGNATURE)) Record = P;
  if (!Record) {
    Print("board: no board record, the default board's settings\n");
    return;
  }
  const UINT8 *RecordEnd = Record;
  while (RecordEnd < End && *RecordEnd != 0) ++RecordEnd;
  if (RecordEnd == End) Fail("the image's board record is not terminated");
  UINT64 Base, Window, Uart;
  if (RecordValue(Record, RecordEnd, "PcdSerialRegisterBase", &Uart)) mPrimaryUart = (UINT16)Uart;
  if (!RecordValue(Record, RecordEnd, "PcdAcpiIoPortBaseAddress", &Base) ||
      !RecordValue(Record, RecordEnd, "PcdPciExpressBaseAddress", &Window))
    Fail("the image's board record lacks the ACPI I/O base or the PCI Express window");
  // ICH9's PMBASE holds bits 15..7. The window goes below the chipset's devices at
  // 0xFE000000, and out of the first GiB, whose page directory holds TSEG.
  if (Base & 0x7F || Base > 0xFF80)
    Fail("board: q35 decodes the ACPI I/O block only at a 128-byte boundary, not 0x%llx", Base);
  if (Window < (1ULL << 30) || Window + 0x10000000ULL > 0xFE000000ULL)
    Fail("board: the PCI Express window 0x%llx does not fit between 1 GiB and 0xFE000000", Window);
  gPmBase = (UINT16)Base;
  gPciExpressBase = Window;
  Print("board: from the image's board record, ACPI I/O base 0x%x, PCI Express window 0x%llx\n", gPmBase,
        gPciExpressBase);
}

}  // namespace

}  // namespace vantrel::qemu

using namespace vantrel::qemu;

extern "C" {

[[noreturn]] void HarnessMain(UINT32 Magic, UINT32 InfoAddress) {
  UINT64 Tsc0 = AsmReadTsc();
  HarnessLoadIdt(0);
  Print("vantrel qemu harness\n");
  if (Magic != kMultibootMagic) Fail("not started by a multiboot loader (magic 0x%x)", Magic);
  const auto *Info = (const MultibootInfo *)(UINTN)InfoAddress;

  SmmRequest &R = mRequest;
  if (Info->Flags & kMultibootCommandLine) {
    const char *Line = (const char *)(UINTN)Info->CommandLine;
    Print("command line: %s\n", Line);
    ParseOptions(Line, R);
  }
  // TSEG lies at the top of memory below 4 GiB, which the machine's size decides (the
  // BIOS keeps the last few pages for itself).
  UINT64 MemoryTop = (UINT64)Info->MemUpper * 1024 + 0x100000;
  if (!(Info->Flags & kMultibootMemory) || MemoryTop > kSmramBase + kSmramSize ||
      MemoryTop <= kSmramBase + kSmramSize - 0x100000)
    Fail("memory ends at 0x%llx, not at 0x%llx where TSEG ends: run with -m 128M", MemoryTop, kSmramBase + kSmramSize);
  if (!(Info->Flags & kMultibootModules) || Info->ModuleCount < 1) Fail("no image: pass it with -initrd");
  const auto *Modules = (const MultibootModule *)(UINTN)Info->ModuleAddress;
  for (UINT32 I = 0; I < Info->ModuleCount && I < 2; ++I)
    if (Modules[I].End > kBootBase || Modules[I].End <= Modules[I].Start)
      Fail("module %u at 0x%x..0x%x overlaps harness memory", I, Modules[I].Start, Modules[I].End);
  R.ImageFile = Modules[0].Start;
  R.ImageFileSize = Modules[0].End - Modules[0].Start;
  if (Info->ModuleCount >= 2) {
    R.MapFile = Modules[1].Start;
    R.MapFileSize = Modules[1].End - Modules[1].Start;
  }

  // Platform state the module expects from earlier firmware.
  ReadBoardRecord((const UINT8 *)(UINTN)R.ImageFile, R.ImageFileSize);
  R.PmBase = gPmBase;
  R.PrimaryUart = mPrimaryUart;
  R.PciExpressBase = gPciExpressBase;
  R.TimerWorks = EnablePmTimer();
  if (!R.TimerWorks && !R.S.FrequencyHob)
    Fail("no frequency HOB and no PM timer: the module's timer loop would not end");
  EnablePciExpressWindow();
  for (UINT8 I = 0; I < 4; ++I) CmosWrite((UINT8)(CMOS_DEBUG_LEVEL + I), (UINT8)(mCmosLevel >> (8 * I)));
  CmosWrite(CMOS_SERIAL_RATE, (UINT8)mCmosRate);
  CmosWrite(kProbeCmosIndex, mProbeCase);
  UINT32 LevelBack = 0;
  for (UINT8 I = 0; I < 4; ++I) LevelBack |= (UINT32)CmosRead((UINT8)(CMOS_DEBUG_LEVEL + I)) << (8 * I);
  Print("cmos: level 0x%08x (0x7A..0x7D), rate 0x%02x (0x6F)\n", LevelBack, CmosRead(CMOS_SERIAL_RATE));
  if (LevelBack != mCmosLevel) Fail("CMOS did not keep the level bytes");
  AsmOut8(SIO_INDEX_PORT, 0x20);  // chip ID
  Print("super i/o: 0x4F reads 0x%02x (nothing decodes 0x4E/0x4F on this machine)\n", AsmIn8(SIO_DATA_PORT));
  if (R.TimerWorks) {
    UINT64 Hz = MeasureTsc(50);
    Print("tsc: harness reference %llu Hz over 50 ms of the PM timer\n", Hz);
  }

  // SMRAM, then the module's life inside it, one SMI at a time.
  SetUpSmram();
  RaiseSmi(kSmiStart, &R);
  // The image's size, for the pages the outside tries whole (the start SMI loaded it).
  static FirmwareCore::PeFile Pe;
  if (!Pe.Check((const UINT8 *)(UINTN)R.ImageFile, R.ImageFileSize)) Fail("image: refused: %s", Pe.Reason());
  CheckSmramSealed(Pe.Optional().SizeOfImage);
  RaiseSmi(kSmiCheck, &R);
  if (R.S.EndOfDxe) RaiseSmi(kSmiEndOfDxe, &R);
  RaiseSmi(kSmiReport, &R);

  Print("harness: %llu tsc ticks from start to report\n", AsmReadTsc() - Tsc0);
  Print("done\n");
  Exit(kExitDone);
}

}  // extern "C"
