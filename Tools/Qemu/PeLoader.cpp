// Loads the module's PE32+ image into SMRAM the way an SMM core does: checks the
// headers, copies headers and sections to their RVAs, applies the DIR64 base
// relocations for the new base, then maps every section with the protection its flags
// ask for (code read-only and executable, data writable and not executable), so that a
// write to code or constant data, or a jump into data, faults.
#include "Harness.h"

namespace harness {

namespace {

constexpr UINT16 kMachineAmd64 = 0x8664;
constexpr UINT16 kOptionalMagicPe32Plus = 0x20B;
constexpr UINT16 kCharacteristicRelocsStripped = 0x0001;
constexpr UINT16 kCharacteristicExecutable = 0x0002;
constexpr UINT16 kSubsystemBootServiceDriver = 11;
constexpr UINT16 kSubsystemRuntimeDriver = 12;
constexpr UINT32 kDirectoryImport = 1;
constexpr UINT32 kDirectoryBaseRelocation = 5;
constexpr UINT32 kSectionExecute = 0x20000000;
constexpr UINT32 kSectionWrite = 0x80000000;
constexpr UINT16 kRelocationAbsolute = 0;
constexpr UINT16 kRelocationDir64 = 10;
constexpr UINT64 kPageSize = 0x1000;

constexpr UINT64 kPagePresent = 1ULL << 0;
constexpr UINT64 kPageWritable = 1ULL << 1;
constexpr UINT64 kPageNoExecute = 1ULL << 63;

template <typename T>
T Read(const UINT8 *P) {
  T V;
  __builtin_memcpy(&V, P, sizeof(T));
  return V;
}

// The 4 KiB page table that replaces the 2 MiB page holding the image region.
alignas(4096) UINT64 mImagePageTable[512];

void MapImage(UINT64 Base, UINT64 HeaderSize, const UINT8 *SectionTable, UINT16 SectionCount) {
  static_assert(kImageRegionBase % 0x200000 == 0 && kImageRegionSize + kSmmCoreSize <= 0x200000,
                "image region and SMM core data share one 2 MiB page");
  for (UINT64 I = 0; I < 512; ++I)
    mImagePageTable[I] = (kImageRegionBase + I * kPageSize) | kPagePresent | kPageWritable | kPageNoExecute;
  UINT64 First = (Base - kImageRegionBase) / kPageSize;
  for (UINT64 P = 0; P < (HeaderSize + kPageSize - 1) / kPageSize; ++P)
    mImagePageTable[First + P] = (Base + P * kPageSize) | kPagePresent | kPageNoExecute;
  for (UINT16 S = 0; S < SectionCount; ++S) {
    const UINT8 *H = SectionTable + 40 * S;
    UINT32 Rva = Read<UINT32>(H + 12);
    UINT32 Size = Read<UINT32>(H + 8);
    UINT32 Flags = Read<UINT32>(H + 36);
    for (UINT64 P = Rva / kPageSize; P < (Rva + (UINT64)Size + kPageSize - 1) / kPageSize; ++P) {
      UINT64 Entry = (Base + P * kPageSize) | kPagePresent;
      if (Flags & kSectionWrite) Entry |= kPageWritable;
      if (!(Flags & kSectionExecute)) Entry |= kPageNoExecute;
      mImagePageTable[First + P] = Entry;
    }
  }
  PageDirectory[kImageRegionBase >> 21] = (UINT64)(UINTN)mImagePageTable | kPagePresent | kPageWritable;
  __asm__ __volatile__("mov %%cr3, %%rax\n\tmov %%rax, %%cr3" ::: "rax", "memory");
}

}  // namespace

void LoadImage(const UINT8 *File, UINT64 FileSize, LoadedImage &Image) {
  if (FileSize < 0x40 || File[0] != 'M' || File[1] != 'Z') Fail("image: no MZ header");
  UINT32 PeOffset = Read<UINT32>(File + 0x3C);
  if ((UINT64)PeOffset + 24 > FileSize || Read<UINT32>(File + PeOffset) != 0x00004550)
    Fail("image: no PE signature");
  const UINT8 *Coff = File + PeOffset + 4;
  UINT16 Machine = Read<UINT16>(Coff + 0);
  UINT16 SectionCount = Read<UINT16>(Coff + 2);
  UINT16 OptionalSize = Read<UINT16>(Coff + 16);
  UINT16 Characteristics = Read<UINT16>(Coff + 18);
  if (Machine != kMachineAmd64) Fail("image: machine 0x%x is not AMD64", Machine);
  if (!(Characteristics & kCharacteristicExecutable)) Fail("image: not an executable image");
  if (Characteristics & kCharacteristicRelocsStripped) Fail("image: relocations stripped");

  const UINT8 *Opt = Coff + 20;
  if ((UINT64)(Opt - File) + OptionalSize > FileSize || OptionalSize < 112) Fail("image: optional header cut short");
  if (Read<UINT16>(Opt) != kOptionalMagicPe32Plus) Fail("image: not PE32+");
  UINT32 EntryRva = Read<UINT32>(Opt + 16);
  UINT64 PreferredBase = Read<UINT64>(Opt + 24);
  UINT32 SectionAlignment = Read<UINT32>(Opt + 32);
  UINT32 SizeOfImage = Read<UINT32>(Opt + 56);
  UINT32 SizeOfHeaders = Read<UINT32>(Opt + 60);
  UINT16 Subsystem = Read<UINT16>(Opt + 68);
  UINT32 DirectoryCount = Read<UINT32>(Opt + 108);
  if (Subsystem != kSubsystemBootServiceDriver && Subsystem != kSubsystemRuntimeDriver)
    Fail("image: subsystem %u is not a driver", Subsystem);
  if (SectionAlignment != kPageSize) Fail("image: section alignment 0x%x, not 4 KiB", SectionAlignment);
  if (SizeOfImage == 0 || SizeOfImage > kImageRegionSize) Fail("image: size 0x%x does not fit", SizeOfImage);
  if (SizeOfHeaders > SizeOfImage || SizeOfHeaders > FileSize) Fail("image: headers 0x%x too large", SizeOfHeaders);
  if (112 + 8ULL * DirectoryCount > OptionalSize) Fail("image: %u data directories overrun the header", DirectoryCount);
  auto Directory = [&](UINT32 Index, UINT32 &Rva, UINT32 &Size) {
    Rva = Size = 0;
    if (Index < DirectoryCount) {
      Rva = Read<UINT32>(Opt + 112 + 8 * Index);
      Size = Read<UINT32>(Opt + 112 + 8 * Index + 4);
    }
  };
  UINT32 ImportRva, ImportSize, RelocRva, RelocSize;
  Directory(kDirectoryImport, ImportRva, ImportSize);
  Directory(kDirectoryBaseRelocation, RelocRva, RelocSize);
  if (ImportSize != 0) Fail("image: has imports");

  const UINT8 *Sections = Opt + OptionalSize;
  if ((UINT64)(Sections - File) + 40ULL * SectionCount > SizeOfHeaders) Fail("image: section table overruns headers");
  bool EntryInCode = false;
  UINT64 PreviousEnd = SizeOfHeaders;
  for (UINT16 S = 0; S < SectionCount; ++S) {
    const UINT8 *H = Sections + 40 * S;
    UINT32 VirtualSize = Read<UINT32>(H + 8);
    UINT32 Rva = Read<UINT32>(H + 12);
    UINT32 RawSize = Read<UINT32>(H + 16);
    UINT32 RawOffset = Read<UINT32>(H + 20);
    UINT32 Flags = Read<UINT32>(H + 36);
    if (Rva % kPageSize != 0 || Rva < PreviousEnd || (UINT64)Rva + VirtualSize > SizeOfImage ||
        (UINT64)Rva + RawSize > SizeOfImage)
      Fail("image: section %u at RVA 0x%x (+0x%x) is misplaced", S, Rva, VirtualSize);
    if (RawSize != 0 && (UINT64)RawOffset + RawSize > FileSize) Fail("image: section %u runs past the file", S);
    if ((Flags & kSectionExecute) && (Flags & kSectionWrite)) Fail("image: section %u is writable code", S);
    if ((Flags & kSectionExecute) && EntryRva >= Rva && EntryRva < Rva + VirtualSize) EntryInCode = true;
    PreviousEnd = (UINT64)Rva + (VirtualSize > RawSize ? VirtualSize : RawSize);
  }
  if (!EntryInCode) Fail("image: entry point RVA 0x%x is not in code", EntryRva);

  // Copy to the region's start; a base away from the preferred one makes the fix-ups count.
  UINT8 *Base = (UINT8 *)(UINTN)kImageRegionBase;
  __builtin_memset(Base, 0, kImageRegionSize);
  __builtin_memcpy(Base, File, SizeOfHeaders);
  for (UINT16 S = 0; S < SectionCount; ++S) {
    const UINT8 *H = Sections + 40 * S;
    UINT32 VirtualSize = Read<UINT32>(H + 8);
    UINT32 Rva = Read<UINT32>(H + 12);
    UINT32 RawSize = Read<UINT32>(H + 16);
    UINT32 RawOffset = Read<UINT32>(H + 20);
    __builtin_memcpy(Base + Rva, File + RawOffset, RawSize < VirtualSize ? RawSize : VirtualSize);
  }

  UINT64 Delta = (UINT64)(UINTN)Base - PreferredBase;
  UINT32 Applied = 0;
  if (Delta != 0) {
    if (RelocSize == 0) Fail("image: no base relocations, and it cannot load at 0x%llx", PreferredBase);
    if ((UINT64)RelocRva + RelocSize > SizeOfImage) Fail("image: relocation directory runs past the image");
    for (UINT32 Offset = 0; Offset < RelocSize;) {
      if (RelocSize - Offset < 8) Fail("image: relocation block header cut short");
      UINT32 PageRva = Read<UINT32>(Base + RelocRva + Offset);
      UINT32 BlockSize = Read<UINT32>(Base + RelocRva + Offset + 4);
      if (BlockSize < 8 || BlockSize % 2 != 0 || BlockSize > RelocSize - Offset)
        Fail("image: relocation block at 0x%x has size %u", Offset, BlockSize);
      for (UINT32 E = 8; E < BlockSize; E += 2) {
        UINT16 Entry = Read<UINT16>(Base + RelocRva + Offset + E);
        UINT16 Type = Entry >> 12;
        UINT64 Target = (UINT64)PageRva + (Entry & 0xFFF);
        if (Type == kRelocationAbsolute) continue;
        if (Type != kRelocationDir64) Fail("image: relocation type %u at RVA 0x%llx", Type, Target);
        if (Target + 8 > SizeOfImage) Fail("image: relocation at RVA 0x%llx outside the image", Target);
        UINT64 Value = Read<UINT64>(Base + Target) + Delta;
        __builtin_memcpy(Base + Target, &Value, 8);
        ++Applied;
      }
      Offset += BlockSize;
    }
  }
  // The loaded headers tell where the image now lives, as a loader leaves them.
  UINT64 NewBase = (UINT64)(UINTN)Base;
  __builtin_memcpy(Base + (Opt - File) + 24, &NewBase, 8);

  MapImage(NewBase, SizeOfHeaders, Sections, SectionCount);
  Image.Base = NewBase;
  Image.Size = SizeOfImage;
  Image.Entry = NewBase + EntryRva;
  Image.Relocations = Applied;
  Image.Sections = SectionCount;
}

}  // namespace harness
