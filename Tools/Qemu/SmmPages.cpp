// The SMM page tables, mapped by kind as a hardened SMM core maps them. In TSEG, 4 KiB
// pages: the harness's code, its SMI entry page and the image's code sections read-only
// and executable; constant data read-only; everything else (the SMM system table, the
// protocol database, the pool, the stacks, the page tables) writable and not executable;
// one unmapped guard page below each stack. Outside TSEG, until End of DXE (the open
// tables): boot memory writable and never executable, but for the boot-services code
// page, executable and read-only; page 0 unmapped; the PCI Express window writable and
// not executable. From End of DXE (the sealed tables): TSEG and the window's first page,
// read-only, nothing else. Both sets share the TSEG page tables, so a page's kind is set
// once for both.
#include "Smram.h"

namespace vantrel::qemu {

namespace {

constexpr UINT64 kPageSize = 0x1000;
constexpr UINT64 kLargePage = 0x200000;
constexpr UINT64 kPresent = 1ULL << 0;
constexpr UINT64 kWritable = 1ULL << 1;
constexpr UINT64 kLarge = 1ULL << 7;
constexpr UINT64 kNoExecute = 1ULL << 63;
constexpr UINT64 kAddressMask = 0x000FFFFFFFFFF000ULL;
constexpr UINT64 kTable = kPresent | kWritable;  // a table entry: its pages decide
constexpr UINT64 kWindowSize = 0x10000000;       // the MCH's 256 MiB window

static_assert(kSmramBase % kLargePage == 0 && kSmramSize % kLargePage == 0 && kSmramBase + kSmramSize <= (1ULL << 30),
              "TSEG: whole 2 MiB pages in the first GiB");
static_assert(kSmramBase == 0x07800000 && kSmramSize == 4 * kLargePage, "SmiEntry.S's bootstrap tables map this");
static_assert(kBootCodeBase % kLargePage == 0 && kBootCodeBase + kLargePage <= kSmramBase,
              "the boot-services code page starts a 2 MiB page of its own below TSEG");

constexpr UINT64 kTsegTables = kSmramSize / kLargePage;
alignas(4096) UINT64 mTsegTables[kTsegTables][512];
alignas(4096) UINT64 mLowTable[512];       // 0..2 MiB: page 0 unmapped
alignas(4096) UINT64 mBootCodeTable[512];  // the 2 MiB page that starts with the boot-services code
alignas(4096) UINT64 mOpenPml4[512];
alignas(4096) UINT64 mOpenPdpt[512];
alignas(4096) UINT64 mOpenLowDirectory[512];
alignas(4096) UINT64 mOpenWindowDirectory[512];
alignas(4096) UINT64 mSealedPml4[512];
alignas(4096) UINT64 mSealedPdpt[512];
alignas(4096) UINT64 mSealedLowDirectory[512];
alignas(4096) UINT64 mSealedWindowDirectory[512];
alignas(4096) UINT64 mSealedWindowTable[512];  // the window's first page only
bool mProtected;

UINT64 Bits(PageKind Kind) {
  switch (Kind) {
    case PageKind::Absent: return 0;
    case PageKind::Code: return kPresent;
    case PageKind::ReadOnly: return kPresent | kNoExecute;
    case PageKind::Data: return kPresent | kWritable | kNoExecute;
  }
  return 0;
}

UINT64 At(const void *P) { return (UINT64)(UINTN)P; }

void MapTseg(UINT64 Base, UINT64 End, PageKind Kind) {
  for (UINT64 A = Base & ~(kPageSize - 1); A < End; A += kPageSize) {
    const UINT64 Page = (A - kSmramBase) / kPageSize;
    mTsegTables[Page / 512][Page % 512] = A | Bits(Kind);
  }
}

void FlushTlb() { __asm__ __volatile__("mov %%cr3, %%rax\n\tmov %%rax, %%cr3" ::: "rax", "memory"); }

void BuildProtected() {
  // TSEG, by kind.
  MapTseg(kSmramBase, kSmramBase + kSmramSize, PageKind::Data);
  MapTseg(At(HarnessImageStart), At(HarnessTextEnd), PageKind::Code);
  MapTseg(At(HarnessTextEnd), At(HarnessRodataEnd), PageKind::ReadOnly);
  MapTseg(At(HarnessSmbase) + 0x8000, At(HarnessSmbase) + 0x9000, PageKind::Code);  // the SMI entry
  MapTseg(At(SmiStackGuard), At(SmiStack), PageKind::Absent);
  MapTseg(At(SmiExceptionStackGuard), At(SmiExceptionStack), PageKind::Absent);
  MapTseg(At(HarnessSmramEnd), kImageRegionBase, PageKind::ReadOnly);  // the symbol list
  for (UINT64 T = 0; T < kTsegTables; ++T) {
    const UINT64 Entry = At(mTsegTables[T]) | kTable;
    mOpenLowDirectory[(kSmramBase >> 21) + T] = Entry;
    mSealedLowDirectory[(kSmramBase >> 21) + T] = Entry;
  }

  // Boot memory, open tables only: 2 MiB pages, but for the first (page 0) and the one
  // that starts with the boot-services code.
  const UINT64 Boot = Bits(PageKind::Data);
  for (UINT64 P = 0; P < 512; ++P) {
    mLowTable[P] = P == 0 ? 0 : (P * kPageSize) | Boot;
    mBootCodeTable[P] = (kBootCodeBase + P * kPageSize) | Boot;  // the code page too, until it is written
  }
  for (UINT64 D = 1; D < (kSmramBase >> 21); ++D) mOpenLowDirectory[D] = (D * kLargePage) | Boot | kLarge;
  mOpenLowDirectory[0] = At(mLowTable) | kTable;
  mOpenLowDirectory[kBootCodeBase >> 21] = At(mBootCodeTable) | kTable;

  // The PCI Express window: all of it until End of DXE, its first page read-only after.
  for (UINT64 A = gPciExpressBase; A < gPciExpressBase + kWindowSize; A += kLargePage)
    mOpenWindowDirectory[(A >> 21) & 511] = A | Boot | kLarge;
  mSealedWindowTable[0] = gPciExpressBase | Bits(PageKind::ReadOnly);
  mSealedWindowDirectory[(gPciExpressBase >> 21) & 511] = At(mSealedWindowTable) | kTable;

  mOpenPdpt[0] = At(mOpenLowDirectory) | kTable;
  mOpenPdpt[gPciExpressBase >> 30] = At(mOpenWindowDirectory) | kTable;
  mOpenPml4[0] = At(mOpenPdpt) | kTable;
  mSealedPdpt[0] = At(mSealedLowDirectory) | kTable;
  mSealedPdpt[gPciExpressBase >> 30] = At(mSealedWindowDirectory) | kTable;
  mSealedPml4[0] = At(mSealedPdpt) | kTable;
  SmiOpenCr3 = At(mOpenPml4);
  SmiSealedCr3 = At(mSealedPml4);
}

}  // namespace

void BuildSmmPages() {
  static_assert(kWindowSize <= (1ULL << 30), "the window lies in one GiB");
  mProtected = true;
  BuildProtected();
  __asm__ __volatile__("mov %0, %%cr3" : : "r"(SmiOpenCr3) : "memory");
  PlaceBootCode();
  for (UINT64 P = 0; P < kBootCodeSize / kPageSize; ++P)
    mBootCodeTable[P] = (kBootCodeBase + P * kPageSize) | Bits(PageKind::Code);
  FlushTlb();
  Print(
      "smm: open page tables at 0x%llx: TSEG by kind; boot memory 0x1000..0x%llx not executable, but the "
      "boot-services code 0x%llx..0x%llx, read-only; 0x%llx..0x%llx not executable; page 0 unmapped\n",
      SmiOpenCr3, kSmramBase, kBootCodeBase, kBootCodeBase + kBootCodeSize, gPciExpressBase,
      gPciExpressBase + kWindowSize);
  Print(
      "smm: guard pages 0x%llx below the SMI stack 0x%llx..0x%llx, 0x%llx below the exception stack "
      "0x%llx..0x%llx\n",
      At(SmiStackGuard), At(SmiStack), At(SmiStackTop), At(SmiExceptionStackGuard), At(SmiExceptionStack),
      At(SmiExceptionStackTop));
  Print("smm: sealed page tables at 0x%llx map 0x%llx..0x%llx and 0x%llx..0x%llx (read-only), nothing else\n",
        SmiSealedCr3, kSmramBase, kSmramBase + kSmramSize, gPciExpressBase, gPciExpressBase + kPageSize);
}

void DropSmmProtections() {
  mProtected = false;
  SmiOpenCr3 = SmiSealedCr3 = At(Pml4);
  __asm__ __volatile__("mov %0, %%cr3" : : "r"(SmiOpenCr3) : "memory");
  Print("smm: protections off: every SMI runs on the map of all memory, writable and executable\n");
}

void MapSmramPages(UINT64 Base, UINT64 Size, PageKind Kind) {
  if (!mProtected) return;
  MapTseg(Base, Base + Size, Kind);
  FlushTlb();
}

bool Mapped(UINT64 Address) {
  UINT64 Table;
  __asm__ __volatile__("mov %%cr3, %0" : "=r"(Table));
  for (int Shift = 39; Shift >= 12; Shift -= 9) {
    const UINT64 Entry = ((const UINT64 *)(UINTN)(Table & kAddressMask))[(Address >> Shift) & 511];
    if (!(Entry & kPresent)) return false;
    if (Shift == 12 || (Shift < 39 && (Entry & kLarge))) return true;
    Table = Entry;
  }
  return true;
}

const char *RegionName(UINT64 Address) {
  if (Address < kPageSize) return "page 0";
  if (Address >= At(SmiStackGuard) && Address < At(SmiStack)) return "the guard page below the SMI stack";
  if (Address >= At(SmiExceptionStackGuard) && Address < At(SmiExceptionStack))
    return "the guard page below the exception stack";
  if (Address >= kBootCodeBase && Address < kBootCodeBase + kBootCodeSize) return "boot-services code";
  if (Address >= kSmmCoreBase && Address < kSmmCoreBase + kSmmCoreSize) return "SMM core data";
  if (Address >= kSmmPoolBase && Address < kSmmPoolBase + kSmmPoolSize) return "the SMM pool";
  return nullptr;
}

}  // namespace vantrel::qemu
