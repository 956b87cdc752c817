// Outside SMM: TSEG enabled over the top 8 MiB of low memory with the harness's SMRAM
// copy in it, SMBASE moved there from where the BIOS left it, SMRAM closed and locked;
// the SMIs that hand the run to the SMRAM copy; the check that TSEG is sealed.
#include "Smram.h"

extern "C" char SmiRelocate[], SmiRelocateEnd[];
// Only the first link carries the second (SmramCopy.S): weak, so the second links too.
extern "C" __attribute__((weak)) char HarnessSmramCopy[], HarnessSmramCopyEnd[];
extern "C" __attribute__((weak)) char HarnessSymbols[], HarnessSymbolsEnd[];

namespace vantrel::qemu {

namespace {

// MCH 0:0.0
constexpr UINT8 kMchSmram = 0x9D;
constexpr UINT8 kSmramOpen = 0x40;     // D_OPEN: the A-segment visible from outside SMM
constexpr UINT8 kSmramLock = 0x10;     // D_LCK: SMRAM and ESMRAMC read-only until reset
constexpr UINT8 kSmramEnable = 0x08;   // G_SMRAME
constexpr UINT8 kSmramBaseSeg = 0x02;  // C_BASE_SEG, reads 010
constexpr UINT8 kMchEsmramc = 0x9E;
constexpr UINT8 kEsmramcSizeMask = 0x06;  // TSEG_SZ
constexpr UINT8 kEsmramcTseg8MiB = 0x04;
constexpr UINT8 kEsmramcTsegEnable = 0x01;  // T_EN
// LPC 0:1f.0 and its PM block
constexpr UINT32 kLpcDevice = 0x1F;
constexpr UINT8 kLpcGenPmcon1 = 0xA0;  // bit 4 SMI_LOCK
UINT16 SmiEnPort() { return (UINT16)(gPmBase + 0x30); }
constexpr UINT32 kSmiEnGlobal = 1u << 0;
constexpr UINT32 kSmiEnApmc = 1u << 5;
UINT16 SmiStsPort() { return (UINT16)(gPmBase + 0x34); }
constexpr UINT32 kSmiStsApm = 1u << 5;
constexpr UINT16 kApmCntPort = 0xB2;
constexpr UINT16 kApmStsPort = 0xB3;
constexpr UINT8 kApmSmi = 0xC1;  // any byte but 0x02 and 0x03, which the chipset answers itself
constexpr UINT64 kBiosSmbase = 0xA0000;
constexpr UINT32 kRevisionRelocates = 1u << 17;
// Reads of APM_STS before an SMI that has not answered counts as lost.
constexpr UINT32 kSmiPolls = 1000000;

// This copy's object at the address of the SMRAM copy's.
UINT64 InSmramCopy(const void *P) {
  return (UINT64)(UINTN)P - (UINT64)(UINTN)HarnessImageStart + (UINT64)(UINTN)HarnessSmramCopyBase;
}

// Raises an SMI on this processor, the command in APM_STS; the handler finds RDI and RSI
// in the save-state map, and answers in APM_STS. The SMI is taken at an instruction
// boundary the processor model chooses (QEMU without -icount lets the rest of the block
// run first), so nothing the SMI did is read before APM_STS has changed.
void Smi(UINT8 Command, UINT64 Rdi, UINT64 Rsi) {
  AsmOut8(kApmStsPort, Command);
  __asm__ __volatile__("outb %b0, %w1" : : "a"(kApmSmi), "Nd"(kApmCntPort), "D"(Rdi), "S"(Rsi) : "memory");
  for (UINT32 Poll = 0; Poll < kSmiPolls && AsmIn8(kApmStsPort) == Command; ++Poll) {
  }
  AsmOut32(SmiStsPort(), kSmiStsApm);
}

void PrintSmram(const char *Stage) {
  UINT8 Smram = PciRead8(0, kMchSmram);
  UINT8 Esmramc = PciRead8(0, kMchEsmramc);
  Print("smram: %s: SMRAM 0x%02x (%s%s%s%s), ESMRAMC 0x%02x (%s)\n", Stage, Smram,
        Smram & kSmramEnable ? "G_SMRAME" : "off", Smram & kSmramOpen ? " D_OPEN" : "", Smram & 0x20 ? " D_CLS" : "",
        Smram & kSmramLock ? " D_LCK" : "", Esmramc,
        (Esmramc & kEsmramcTsegEnable) == 0                ? "TSEG off"
        : (Esmramc & kEsmramcSizeMask) == kEsmramcTseg8MiB ? "T_EN, 8 MiB"
                                                           : "T_EN, another size");
}

// The words of TSEG the outside tries: the first of every 4 KiB page, and every word of
// the pages the module's image occupies. The chipset seals TSEG as a whole, so a page
// proves itself by one word; the image's pages are the module's own, tried whole. In
// 32-bit words: the chipset's stand-in for TSEG answers nothing wider.
UINT64 mImageEnd = kImageRegionBase;
template <typename F>
void ForEachTriedWord(F Visit) {
  for (UINT64 A = kSmramBase; A < kSmramBase + kSmramSize; A += 0x1000)
    if (A < kImageRegionBase || A >= mImageEnd) Visit(A);
  for (UINT64 A = kImageRegionBase; A < mImageEnd; A += 4) Visit(A);
}

bool TsegReadsOnes(UINT64 &Different) {
  Different = 0;
  ForEachTriedWord([&](UINT64 A) {
    if (*(volatile UINT32 *)(UINTN)A != 0xFFFFFFFFu) ++Different;
  });
  return Different == 0;
}

}  // namespace

void SetUpSmram() {
  UINT8 Esmramc = PciRead8(0, kMchEsmramc);
  UINT32 SmiEn = AsmIn32(SmiEnPort());
  Print("smram: found SMI_EN 0x%x, GEN_PMCON_1 0x%02x\n", SmiEn, PciRead8(kLpcDevice, kLpcGenPmcon1));
  PrintSmram("found");
  if (PciRead8(0, kMchSmram) & kSmramLock) Fail("SMRAM is locked already");
  if ((SmiEn & (kSmiEnGlobal | kSmiEnApmc)) != (kSmiEnGlobal | kSmiEnApmc)) {
    AsmOut32(SmiEnPort(), SmiEn | kSmiEnGlobal | kSmiEnApmc);
    if ((AsmIn32(SmiEnPort()) & (kSmiEnGlobal | kSmiEnApmc)) != (kSmiEnGlobal | kSmiEnApmc))
      Fail("APM SMIs cannot be enabled (SMI_EN 0x%x)", AsmIn32(SmiEnPort()));
  }

  // The SMRAM copy of the harness and its symbol list, written while TSEG is plain RAM.
  UINT64 CopyBase = (UINT64)(UINTN)HarnessSmramCopyBase;
  UINT64 CopySize = (UINT64)(HarnessSmramCopyEnd - HarnessSmramCopy);
  UINT64 SymbolsAt = InSmramCopy(HarnessSmramEnd);
  UINT64 SymbolsSize = (UINT64)(HarnessSymbolsEnd - HarnessSymbols);
  if (CopySize != (UINT64)(UINTN)HarnessSaveState + 0x200 - (UINT64)(UINTN)HarnessImageStart)
    Fail("the SMRAM copy (%llu bytes) is not laid out as this one", CopySize);
  if (CopyBase < kSmramBase || SymbolsAt + SymbolsSize + 1 > kImageRegionBase)
    Fail("the SMRAM copy 0x%llx..0x%llx does not fit below the image region", CopyBase, SymbolsAt + SymbolsSize);
  __builtin_memset((VOID *)(UINTN)kSmramBase, 0, kSmramSize);
  __builtin_memcpy((VOID *)(UINTN)CopyBase, HarnessSmramCopy, CopySize);
  __builtin_memcpy((VOID *)(UINTN)SymbolsAt, HarnessSymbols, SymbolsSize);
  Print("smram: harness copy at 0x%llx..0x%llx, %llu bytes of symbols after it\n", CopyBase,
        InSmramCopy(HarnessSmramEnd), SymbolsSize);

  // TSEG on: from here the range is SMRAM, all-ones from outside.
  PciWrite8(0, kMchEsmramc, (UINT8)((Esmramc & ~kEsmramcSizeMask) | kEsmramcTseg8MiB | kEsmramcTsegEnable));
  PciWrite8(0, kMchSmram, kSmramEnable | kSmramBaseSeg);
  PrintSmram("tseg on");
  Print("smram: TSEG 0x%llx..0x%llx (%llu MiB at the top of low memory)\n", kSmramBase, kSmramBase + kSmramSize,
        kSmramSize >> 20);

  // The first SMI enters where the BIOS put SMBASE; a stub written there through D_OPEN
  // moves SMBASE to the SMRAM copy's.
  PciWrite8(0, kMchSmram, kSmramOpen | kSmramEnable | kSmramBaseSeg);
  __builtin_memcpy((VOID *)(UINTN)(kBiosSmbase + 0x8000), SmiRelocate, (UINTN)(SmiRelocateEnd - SmiRelocate));
  PciWrite8(0, kMchSmram, kSmramEnable | kSmramBaseSeg);
  volatile UINT32 Found[2] = {0, 0};
  UINT64 Smbase = InSmramCopy(HarnessSmbase);
  Smi(kSmiRelocate, (UINT64)(UINTN)Found, Smbase);
  Print("smram: first SMI ran at SMBASE 0x%x, save-state revision 0x%x; SMBASE now 0x%llx, entry 0x%llx\n", Found[0],
        Found[1], Smbase, Smbase + 0x8000);
  if (Found[0] != kBiosSmbase) Fail("the first SMI did not run the relocation stub");
  if (!(Found[1] & kRevisionRelocates)) Fail("the processor cannot relocate SMBASE");

  // Closed and locked; the lock must refuse D_OPEN and keep TSEG on.
  PciWrite8(0, kMchSmram, kSmramLock | kSmramEnable | kSmramBaseSeg);
  UINT8 LockedSmram = PciRead8(0, kMchSmram);
  UINT8 LockedEsmramc = PciRead8(0, kMchEsmramc);
  PrintSmram("locked");
  PciWrite8(0, kMchSmram, kSmramOpen | kSmramEnable | kSmramBaseSeg);
  PciWrite8(0, kMchEsmramc, (UINT8)(LockedEsmramc & ~kEsmramcTsegEnable));
  bool Held = PciRead8(0, kMchSmram) == LockedSmram && PciRead8(0, kMchEsmramc) == LockedEsmramc;
  Print("smram: lock %s: writes setting D_OPEN and clearing T_EN %s\n", Held ? "holds" : "broken",
        Held ? "changed nothing" : "took effect");
  if (!(LockedSmram & kSmramLock) || !Held) Fail("SMRAM did not lock");
}

void RaiseSmi(SmiCommand Command, SmmRequest *Request) {
  Smi(Command, (UINT64)(UINTN)Request, gPciExpressBase);
  UINT8 Answer = AsmIn8(kApmStsPort);
  if (Answer == (Command | kSmiAnswered)) return;
  if (Answer == kSmiFailed) {
    Print("smi 0x%02x: failed inside SMM\n", Command);
    Exit(kExitSmm);
  }
  Fail("SMI 0x%02x was not answered (APM_STS 0x%02x)", Command, Answer);
}

void CheckSmramSealed(UINT64 SizeOfImage) {
  mImageEnd = kImageRegionBase + ((SizeOfImage + 0xFFF) & ~0xFFFULL);
  UINT64 Different, Tried = 0;
  ForEachTriedWord([&](UINT64) { ++Tried; });
  bool Ones = TsegReadsOnes(Different);
  Print("smram: outside SMM, TSEG reads %s (%llu words: one per page, the image's 0x%llx..0x%llx whole)\n",
        Ones ? "all-ones" : "data", Tried, kImageRegionBase, mImageEnd);
  if (!Ones) Fail("%llu words of TSEG read other than all-ones from outside SMM", Different);
  ForEachTriedWord([](UINT64 A) { *(volatile UINT32 *)(UINTN)A = 0; });
  Ones = TsegReadsOnes(Different);
  Print("smram: outside SMM, zeros written over those words; they still read %s\n", Ones ? "all-ones" : "data");
  if (!Ones) Fail("writes from outside SMM reached TSEG");
}

}  // namespace vantrel::qemu
