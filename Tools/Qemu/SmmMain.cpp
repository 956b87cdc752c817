// Inside SMM: what the harness's SMRAM copy does for each SMI, in 64-bit mode on its own
// GDT, IDT, stacks and page tables in TSEG (SmiEntry.S). The start SMI enters on
// bootstrap tables that map TSEG alone, builds the SMM page tables by kind (SmmPages.cpp)
// before it reads anything outside, then loads the image into SMRAM, builds the firmware
// and calls the entry point. Every SMI from End of DXE on runs on the sealed tables: they
// map SMRAM and the one PCI Express page the module reads (0:0.0, register 0xFC), so any
// other access faults.
#include "Guids.h"
#include "Hw/Uart16550.h"
#include "Smram.h"

namespace vantrel::qemu {

LoadedImage gImage;
UINT32 gAbiBroken;

namespace {

SmmRequest mRequest;  // the start's copy, in SMRAM: later SMIs may not read the outside
EFI_SYSTEM_TABLE *mSystemTable;
UINT64 mDigest;
bool mStarted;

// Offsets in the save-state map from SMBASE + 0xFE00.
constexpr UINT32 kSaveSmbase = 0xFF00 - 0xFE00;
constexpr UINT32 kSaveRdi = 0xFFC0 - 0xFE00;
constexpr UINT32 kSaveRsi = 0xFFC8 - 0xFE00;
constexpr UINT32 kSaveRip = 0xFF78 - 0xFE00;

template <typename T>
T Saved(UINT32 Offset) {
  T V;
  __builtin_memcpy(&V, HarnessSaveState + Offset, sizeof(T));
  return V;
}

bool InSmram(UINT64 Address, UINT64 Size) { return Address < kSmramBase + kSmramSize && Address + Size > kSmramBase; }

// FNV-1a over what the module holds in SMRAM: its image, the SMM core's data, the pool.
UINT64 DigestModuleMemory() {
  UINT64 Hash = 0xCBF29CE484222325ULL;
  for (UINT64 A = kImageRegionBase; A < kSmmPoolBase + kSmmPoolSize; A += 8) {
    Hash ^= *(volatile UINT64 *)(UINTN)A;
    Hash *= 0x100000001B3ULL;
  }
  return Hash;
}

void ReportPeeks(const char *Stage) {
  for (UINT32 I = 0; I < mRequest.PeekCount; ++I) {
    const SmmPeek &K = mRequest.Peeks[I];
    if (K.Rva + 8 > gImage.Size) Fail("peek RVA 0x%llx is outside the image", K.Rva);
    UINT64 Value = *(volatile UINT64 *)(UINTN)(gImage.Base + K.Rva);
    Print("peek %s %s = 0x%llx (%llu)\n", Stage, K.Name, Value, Value);
  }
}

void ReportUart(UINT16 Base) {
  UINT8 Lcr = AsmIn8(Base + UART_LCR);
  AsmOut8(Base + UART_LCR, Lcr | UART_LCR_DLAB);
  UINT32 Divisor = AsmIn8(Base + UART_DLL) | ((UINT32)AsmIn8(Base + UART_DLM) << 8);
  AsmOut8(Base + UART_LCR, Lcr);
  Print("uart 0x%x: lcr 0x%02x divisor %u ier 0x%02x mcr 0x%02x iir 0x%02x lsr 0x%02x\n", Base, Lcr, Divisor,
        AsmIn8(Base + UART_IER), AsmIn8(Base + UART_MCR), AsmIn8(Base + UART_IIR), AsmIn8(Base + UART_LSR));
}

// ---- the SMIs ----
UINT8 Start() {
  UINT64 RequestAt = Saved<UINT64>(kSaveRdi);
  if (mStarted || InSmram(RequestAt, sizeof(SmmRequest))) {
    Print("smm: start refused: %s\n", mStarted ? "started already" : "the request lies in SMRAM");
    return kSmiFailed;
  }
  mStarted = true;
  // The SMI entered on the bootstrap tables, which map TSEG alone: the tables by kind come
  // first (the window's base is in RSI), then the request is read through them.
  gPciExpressBase = Saved<UINT64>(kSaveRsi);
  BuildSmmPages();
  mRequest = *(const SmmRequest *)(UINTN)RequestAt;
  gPmBase = mRequest.PmBase;
  const BootOptions &S = mRequest.S;
  if (mRequest.PciExpressBase != gPciExpressBase || InSmram(mRequest.ImageFile, mRequest.ImageFileSize) ||
      InSmram(mRequest.MapFile, mRequest.MapFileSize)) {
    Print("smm: start refused: a module lies in SMRAM, or the request names another window\n");
    return kSmiFailed;
  }
  if (mRequest.Unprotected) DropSmmProtections();
  if (mRequest.MapFileSize != 0) SetImageSymbols((const char *)(UINTN)mRequest.MapFile, mRequest.MapFileSize);

  LoadImage((const UINT8 *)(UINTN)mRequest.ImageFile, mRequest.ImageFileSize, gImage);
  Print("image: %llu bytes at 0x%llx, loaded at 0x%llx, size 0x%llx, %u sections, %u relocations, entry rva 0x%llx\n",
        mRequest.ImageFileSize, mRequest.ImageFile, gImage.Base, gImage.Size, gImage.Sections, gImage.Relocations,
        gImage.Entry - gImage.Base);

  EFI_HANDLE ImageHandle;
  BuildFirmware(S, &ImageHandle, &mSystemTable);
  Print("tables: system table 0x%llx, boot services 0x%llx (outside SMRAM: %s); SMST 0x%llx\n",
        (UINT64)(UINTN)mSystemTable, (UINT64)(UINTN)mSystemTable->BootServices,
        !InSmram((UINT64)(UINTN)mSystemTable, sizeof(EFI_SYSTEM_TABLE)) &&
                !InSmram((UINT64)(UINTN)mSystemTable->BootServices, sizeof(EFI_BOOT_SERVICES))
            ? "yes"
            : "no",
        (UINT64)(UINTN)Smst());
  Print("tables: gBS->LocateProtocol at 0x%llx, gSmst->SmmLocateProtocol at 0x%llx\n",
        (UINT64)(UINTN)mSystemTable->BootServices->LocateProtocol, (UINT64)(UINTN)Smst()->SmmLocateProtocol);
  if (mRequest.ConfigOutside) {
    // A platform fault the module must not follow after End of DXE: the table it reads
    // there moved into the request, outside SMRAM.
    auto *Outside = ((SmmRequest *)(UINTN)RequestAt)->OutsideConfig;
    Outside[0] = Smst()->SmmConfigurationTable[0];
    Smst()->SmmConfigurationTable = Outside;
    Print("tables: the SMST's configuration table moved outside SMRAM, to 0x%llx\n", (UINT64)(UINTN)Outside);
  }
  Print("hob: uefi list 0x%llx, smm list 0x%llx, frequency hob %s", UefiHobList(), SmmHobList(),
        S.FrequencyHob ? "" : "absent\n");
  if (S.FrequencyHob) Print("%llu\n", S.Frequency);

  Print("entry: calling 0x%llx inside SMM\n", gImage.Entry);
  UINT32 Pm0 = mRequest.TimerWorks ? PmTimer() : 0;
  UINT64 Tsc1 = AsmReadTsc();
  EFI_STATUS Status =
      HarnessCallMsAbi((const VOID *)(UINTN)gImage.Entry, (UINT64)(UINTN)ImageHandle, (UINT64)(UINTN)mSystemTable, 0);
  UINT64 Tsc2 = AsmReadTsc();
  UINT32 PmTicks = mRequest.TimerWorks ? PmTicksSince(Pm0) : 0;
  Print("entry: status 0x%llx (%s)\n", Status, StatusName(Status));
  Print("entry: %llu tsc ticks", Tsc2 - Tsc1);
  if (mRequest.TimerWorks) Print(", %llu us by the PM timer", (UINT64)PmTicks * 1000000 / kPmTimerHz);
  Print("\n");
  ReportPeeks("entry");
  ReportUart(mRequest.PrimaryUart);
  ReportUart(UART_COM2_BASE);

  mDigest = DigestModuleMemory();
  return kSmiStart | kSmiAnswered;
}

UINT8 Check() {
  UINT64 Now = DigestModuleMemory();
  Print("smm: the module's SMRAM (0x%llx..0x%llx) %s since the start SMI (digest 0x%llx)\n", kImageRegionBase,
        kSmmPoolBase + kSmmPoolSize, Now == mDigest ? "is unchanged" : "CHANGED", Now);
  return Now == mDigest ? kSmiCheck | kSmiAnswered : kSmiFailed;
}

UINT8 EndOfDxe() {
  const EFI_GUID Guid = EFI_SMM_END_OF_DXE_PROTOCOL_GUID;
  EFI_HANDLE Handle = nullptr;
  Print("end-of-dxe: installing gEfiSmmEndOfDxeProtocolGuid\n");
  EFI_STATUS Installed = SmmInstall(&Handle, Guid, nullptr);
  FirmwareCore::NotifyOutcome N = LastNotifications();
  Print("end-of-dxe: install %s, %u notification(s) called, %s\n", StatusName(Installed), N.Calls,
        N.Calls == 0     ? "none"
        : N.AllSucceeded ? "all returned Success"
                         : "one failed");
  ReportPeeks("end-of-dxe");
  return Installed == EFI_SUCCESS ? kSmiEndOfDxe | kSmiAnswered : kSmiFailed;
}

UINT8 Report() {
  ReportFirmware();
  Print("breakpoints: %u\n", gBreakpoints);
  Print("abi violations: %u\n", gAbiBroken);
  return kSmiReport | kSmiAnswered;
}

}  // namespace

}  // namespace vantrel::qemu

using namespace vantrel::qemu;

extern "C" {

UINT8 SmiDispatch(UINT8 Command) {
  UINT64 Cr3;
  __asm__ __volatile__("mov %%cr3, %0" : "=r"(Cr3));
  const char *Tables = Cr3 == (UINT64)(UINTN)SmiBootPml4 ? "bootstrap, TSEG only"
                       : Cr3 == (UINT64)(UINTN)Pml4      ? "all memory"
                       : Cr3 == SmiSealedCr3             ? "sealed"
                                                         : "open";
  Print("smi 0x%02x: SMBASE 0x%x, interrupted rip 0x%llx, page tables 0x%llx (%s)\n", Command,
        Saved<UINT32>(kSaveSmbase), Saved<UINT64>(kSaveRip), Cr3, Tables);
  if (Command != kSmiStart && !mStarted) return kSmiFailed;
  switch (Command) {
    case kSmiStart: return Start();
    case kSmiCheck: return Check();
    case kSmiEndOfDxe: return EndOfDxe();
    case kSmiReport: return Report();
    default: Print("smi 0x%02x: no such command\n", Command); return kSmiFailed;
  }
}

void HarnessAbiBroken(UINT32 Mask) {
  ++gAbiBroken;
  Print("abi: non-volatile registers changed across a call, mask 0x%x (rbx r12 r13 r14 r15 rsi rdi rbp)\n", Mask);
}

}  // extern "C"
