// Loads the module's PE32+ image into SMRAM the way an SMM core does: the firmware
// core's reader checks it, copies headers and sections to their RVAs and applies the
// base relocations for the new base; then every section is mapped with the protection
// its flags ask for (code read-only and executable, data writable and not executable),
// so that a write to code or constant data, or a jump into data, faults.
#include "FirmwareCore/PeFile.h"
#include "Harness.h"

namespace vantrel::qemu {

namespace {

constexpr UINT64 kPageSize = 0x1000;

constexpr UINT64 kPagePresent = 1ULL << 0;
constexpr UINT64 kPageWritable = 1ULL << 1;
constexpr UINT64 kPageNoExecute = 1ULL << 63;

// The 4 KiB page table that replaces the 2 MiB page holding the image region.
alignas(4096) UINT64 mImagePageTable[512];

void MapImage(UINT64 Base, const FirmwareCore::PeFile &Pe) {
  const UINT64 HeaderSize = Pe.Optional().SizeOfHeaders;
  static_assert(kImageRegionBase % 0x200000 == 0 && kImageRegionSize + kSmmCoreSize <= 0x200000,
                "image region and SMM core data share one 2 MiB page");
  for (UINT64 I = 0; I < 512; ++I)
    mImagePageTable[I] = (kImageRegionBase + I * kPageSize) | kPagePresent | kPageWritable | kPageNoExecute;
  UINT64 First = (Base - kImageRegionBase) / kPageSize;
  for (UINT64 P = 0; P < (HeaderSize + kPageSize - 1) / kPageSize; ++P)
    mImagePageTable[First + P] = (Base + P * kPageSize) | kPagePresent | kPageNoExecute;
  for (UINT32 S = 0; S < Pe.SectionCount(); ++S) {
    const UINT32 Rva = Pe.Section(S).VirtualAddress;
    const UINT32 Size = Pe.Section(S).VirtualSize;
    const UINT32 Flags = Pe.Section(S).Characteristics;
    for (UINT64 P = Rva / kPageSize; P < (Rva + (UINT64)Size + kPageSize - 1) / kPageSize; ++P) {
      UINT64 Entry = (Base + P * kPageSize) | kPagePresent;
      if (Flags & FirmwareCore::PeFile::kSectionWrite) Entry |= kPageWritable;
      if (!(Flags & FirmwareCore::PeFile::kSectionExecute)) Entry |= kPageNoExecute;
      mImagePageTable[First + P] = Entry;
    }
  }
  PageDirectory[kImageRegionBase >> 21] = (UINT64)(UINTN)mImagePageTable | kPagePresent | kPageWritable;
  __asm__ __volatile__("mov %%cr3, %%rax\n\tmov %%rax, %%cr3" ::: "rax", "memory");
}

}  // namespace

void LoadImage(const UINT8 *File, UINT64 FileSize, LoadedImage &Image) {
  static FirmwareCore::PeFile Pe;
  if (!Pe.Check(File, FileSize)) Fail("image: refused: %s", Pe.Reason());
  const UINT32 SizeOfImage = Pe.Optional().SizeOfImage;
  if (SizeOfImage > kImageRegionSize) Fail("image: size 0x%x does not fit", SizeOfImage);

  // Copy to the region's start; a base away from the preferred one makes the fix-ups count.
  UINT8 *Base = (UINT8 *)(UINTN)kImageRegionBase;
  __builtin_memset(Base, 0, kImageRegionSize);
  Pe.Load(Base);
  const UINT64 NewBase = (UINT64)(UINTN)Base;
  Pe.Relocate(Base, NewBase);

  MapImage(NewBase, Pe);
  Image.Base = NewBase;
  Image.Size = SizeOfImage;
  Image.Entry = NewBase + Pe.Optional().AddressOfEntryPoint;
  Image.Relocations = NewBase == Pe.Optional().ImageBase ? 0 : Pe.RelocationCount();
  Image.Sections = Pe.SectionCount();
}

}  // namespace vantrel::qemu
