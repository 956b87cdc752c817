/*
 * Checks a PE32+ driver file, then loads and relocates it using the headers that the check left in
 * the object. Check goes step by step, proving that a range of the file exists before reading it,
 * and stops at the first failure with the reason in mReason. Load and Relocate repeat none of
 * these tests, so they may run only after Check returned true, and Relocate only on a copy that
 * Load has filled. WalkRelocations serves both sides: Check uses it to validate and count the
 * entries, Relocate to visit the fields to fix up.
 */
#include "PeFile.h"

#include "Text.h"

namespace FirmwareCore {

namespace {

constexpr UINT32 kRelocationAbsolute = 0, kRelocationDir64 = 10;

// Copies byte by byte because fields in the file and in the loaded image need not be aligned for
// T.
template <typename T>
T Read(const UINT8 *P) {
  T Value;
  __builtin_memcpy(&Value, P, sizeof(T));
  return Value;
}

// Up to 8 characters, as the section table holds them.
TextWriter &AddSectionName(TextWriter &W, const PeSectionHeader &S) { return W.Add(S.Name, 8); }

}  // namespace

// Always false, so that a refusal can be written as one return: the comma expression adds the text
// first, then yields this result.
bool PeFile::Refuse() { return false; }

// Offset is compared first so that mSize - Offset cannot wrap, and Offset + Length is never formed
// because that sum could. Section, when given, must index a header already copied to mSections,
// since its name goes into the message.
bool PeFile::Within(UINT64 Offset, UINT64 Length, const char *What, INT32 Section) {
  if (Offset <= mSize && Length <= mSize - Offset) return true;
  TextWriter W(mReason, sizeof(mReason));
  W.Add("truncated file: ").Add(What);
  if (Section >= 0) AddSectionName(W, mSections[Section]);
  W.Add(" at file offset ")
      .Hex(Offset)
      .Add(" (+")
      .Hex(Length)
      .Add(") lies beyond the end of the file (")
      .Hex(mSize)
      .Add(" bytes)");
  return Refuse();
}

// The first comparison keeps the unsigned subtraction from wrapping. The end is exclusive: a
// section at 0x1000 with size 0x200 holds 0x11FF but not 0x1200. After a successful Check, an RVA
// in the headers gives -1.
INT32 PeFile::SectionAt(UINT64 Rva) const {
  for (UINT32 I = 0; I < SectionCount(); ++I)
    if (Rva >= mSections[I].VirtualAddress && Rva - mSections[I].VirtualAddress < mSections[I].VirtualSize)
      return (INT32)I;
  return -1;
}

// A directory the header does not declare reads as size 0, which callers treat as absent.
PeDataDirectory PeFile::DirectoryEntry(UINT32 Index) const {
  return Index < mOptional.NumberOfRvaAndSizes ? mOptional.DataDirectory[Index] : PeDataDirectory{0, 0};
}

bool PeFile::Check(const UINT8 *File, UINT64 Size) {
  mFile = File;
  mSize = Size;
  mReason[0] = '\0';
  TextWriter W(mReason, sizeof(mReason));

  if (!Within(0, sizeof(PeDosHeader), "DOS header")) return false;
  if (File[0] != 'M' || File[1] != 'Z') return W.Add("bad DOS signature (expected \"MZ\")"), Refuse();
  const UINT32 Pe = Read<UINT32>(File + OFFSET_OF(PeDosHeader, NewHeader));
  if (!Within(Pe, 4 + sizeof(PeCoffHeader), "PE signature and COFF header")) return false;
  if (File[Pe] != 'P' || File[Pe + 1] != 'E' || File[Pe + 2] != 0 || File[Pe + 3] != 0)
    return W.Add("bad PE signature at file offset ").Hex(Pe).Add(" (expected \"PE\\0\\0\")"), Refuse();
  __builtin_memcpy(&mCoff, File + Pe + 4, sizeof(mCoff));
  if (mCoff.Machine != kMachineAmd64)
    return W.Add("machine type ").Hex(mCoff.Machine).Add(" is not AMD64 (").Hex(kMachineAmd64).Add(")"), Refuse();
  if ((mCoff.Characteristics & kExecutableImage) == 0) return W.Add("not marked as an executable image"), Refuse();
  if ((mCoff.Characteristics & kRelocsStripped) != 0) return W.Add("its relocations are stripped"), Refuse();

  // The signature takes 4 bytes and the COFF header 20, so a PE offset of 0x80 puts the optional
  // header at 0x98.
  mOptionalOffset = (UINT64)Pe + 4 + sizeof(PeCoffHeader);
  if (!Within(mOptionalOffset, 2, "optional header")) return false;
  const UINT16 Magic = Read<UINT16>(File + mOptionalOffset);
  if (Magic != kMagicPe32Plus)
    return W.Add("optional header magic ").Hex(Magic).Add(" is not PE32+ (").Hex(kMagicPe32Plus).Add(")"), Refuse();
  const UINT16 OptionalSize = mCoff.SizeOfOptionalHeader;
  if (OptionalSize < OFFSET_OF(PeOptionalHeader64, DataDirectory))
    return W.Add("optional header too small (").Decimal(OptionalSize).Add(" bytes)"), Refuse();
  if (!Within(mOptionalOffset, OptionalSize, "optional header")) return false;
  // Cleared first because the file may hold fewer than all 16 directories; a longer header is cut
  // to the structure's size.
  __builtin_memset(&mOptional, 0, sizeof(mOptional));
  __builtin_memcpy(&mOptional, File + mOptionalOffset,
                   OptionalSize < sizeof(mOptional) ? OptionalSize : sizeof(mOptional));
  const PeOptionalHeader64 &O = mOptional;
  // The limit of 16 keeps DirectoryEntry inside the array. The second test needs 112 + 8 bytes per
  // directory, so 16 directories take 240 bytes.
  if (O.NumberOfRvaAndSizes > 16 ||
      OFFSET_OF(PeOptionalHeader64, DataDirectory) + (UINT64)O.NumberOfRvaAndSizes * 8 > OptionalSize)
    return W.Add("optional header declares ")
               .Decimal(O.NumberOfRvaAndSizes)
               .Add(" data directories that do not fit in it"),
           Refuse();

  if (O.Subsystem != kSubsystemBootServiceDriver)
    return W.Add("subsystem ").Decimal(O.Subsystem).Add(" is not EFI boot service driver (11)"), Refuse();
  if (O.SectionAlignment != kSectionAlignment)
    return W.Add("section alignment ").Hex(O.SectionAlignment).Add(" is not 4 KiB"), Refuse();
  if (O.FileAlignment == 0 || (O.FileAlignment & (O.FileAlignment - 1)) != 0)
    return W.Add("file alignment ").Hex(O.FileAlignment).Add(" is not a power of two"), Refuse();
  if (O.SizeOfImage == 0 || O.SizeOfImage % O.SectionAlignment != 0)
    return W.Add("image size ").Hex(O.SizeOfImage).Add(" is not a multiple of the section alignment"), Refuse();
  // Load copies SizeOfHeaders bytes, so this limit protects its destination and the next test its
  // source.
  if (O.SizeOfHeaders > O.SizeOfImage) return W.Add("headers larger than the image"), Refuse();
  if (!Within(0, O.SizeOfHeaders, "headers")) return false;

  // Sections: page-aligned, in order, inside the image, code never writable and data
  // never executable.
  const UINT64 Table = mOptionalOffset + OptionalSize;
  // Must come before the loop, which writes one mSections element per section.
  if (mCoff.NumberOfSections > kMaxSections)
    return W.Add("more than ").Decimal(kMaxSections).Add(" sections"), Refuse();
  if (!Within(Table, (UINT64)mCoff.NumberOfSections * sizeof(PeSectionHeader), "section table")) return false;
  if (Table + (UINT64)mCoff.NumberOfSections * sizeof(PeSectionHeader) > O.SizeOfHeaders)
    return W.Add("section table extends past the headers"), Refuse();
  // Starting at the end of the headers lets one comparison refuse overlap with the headers and
  // with the previous section alike.
  UINT64 NextRva = O.SizeOfHeaders;
  for (UINT32 I = 0; I < mCoff.NumberOfSections; ++I) {
    PeSectionHeader &S = mSections[I];
    __builtin_memcpy(&S, File + Table + I * sizeof(PeSectionHeader), sizeof(S));
    // Changes only the copy in mSections, so the range checks, SectionAt and Load all see the same
    // size.
    if (S.VirtualSize == 0) S.VirtualSize = S.SizeOfRawData;
    const bool Code = (S.Characteristics & kSectionCode) != 0, Execute = (S.Characteristics & kSectionExecute) != 0;
    auto Label = [&](const char *Before) -> TextWriter & { return AddSectionName(W.Add(Before).Add("section "), S); };
    if (S.VirtualAddress % O.SectionAlignment != 0)
      return Label("").Add(" at RVA ").Hex(S.VirtualAddress).Add(" is not 4 KiB aligned"), Refuse();
    if (S.VirtualAddress < NextRva) return Label("").Add(" overlaps the headers or the previous section"), Refuse();
    if ((UINT64)S.VirtualAddress + S.VirtualSize > O.SizeOfImage)
      return Label("").Add(" extends past the image size"), Refuse();
    // A section without raw data has no file range to prove; Load leaves it zero.
    if (S.SizeOfRawData != 0 && !Within(S.PointerToRawData, S.SizeOfRawData, "section ", (INT32)I)) return false;
    if (!Code && Execute) return Label("data ").Add(" is executable"), Refuse();
    if ((Code || Execute) && (S.Characteristics & kSectionWrite) != 0)
      return Label("code ").Add(" is writable"), Refuse();
    NextRva = (UINT64)S.VirtualAddress + S.VirtualSize;
  }

  const INT32 Entry = SectionAt(O.AddressOfEntryPoint);
  if (Entry < 0 || (mSections[Entry].Characteristics & kSectionExecute) == 0)
    return W.Add("entry point RVA ").Hex(O.AddressOfEntryPoint).Add(" is not in a code section"), Refuse();
  if (DirectoryEntry(kImport).Size != 0 || DirectoryEntry(kDelayImport).Size != 0)
    return W.Add("an import table is present"), Refuse();
  if ((O.DllCharacteristics & kDllNxCompat) == 0)
    return W.Add("the NX-compatible flag (DllCharacteristics 0x100) is missing"), Refuse();
  if (DirectoryEntry(kDebug).Size != 0) return W.Add("a debug directory is present"), Refuse();

  // The relocation directory lies in one section's file data; every block and entry is
  // well-formed and names a field inside the image.
  const PeDataDirectory Relocations = DirectoryEntry(kBaseReloc);
  if (Relocations.Size == 0) return W.Add("no base relocation directory"), Refuse();
  const INT32 Holder = SectionAt(Relocations.Rva);
  if (Holder < 0 || (UINT64)Relocations.Rva + Relocations.Size >
                        (UINT64)mSections[Holder].VirtualAddress + mSections[Holder].VirtualSize)
    return W.Add("base relocation directory at RVA ")
               .Hex(Relocations.Rva)
               .Add(" (+")
               .Hex(Relocations.Size)
               .Add(") is not inside one section"),
           Refuse();
  // Cannot go negative, because SectionAt chose a section that starts at or below this RVA.
  const UINT64 InSection = Relocations.Rva - mSections[Holder].VirtualAddress;
  // The walk reads the file, not a loaded image, so the zero-filled tail of a section will not do.
  if (InSection + Relocations.Size > mSections[Holder].SizeOfRawData)
    return AddSectionName(W.Add("base relocation directory at RVA ")
                              .Hex(Relocations.Rva)
                              .Add(" is not backed by file data of section "),
                          mSections[Holder]),
           Refuse();
  // Turns the RVA into a file offset: for a section at RVA 0x3000 with raw data at 0x1400, a
  // directory at 0x3010 lies at 0x1410.
  mRelocationOffset = mSections[Holder].PointerToRawData + InSection;
  if (!Within(mRelocationOffset, Relocations.Size, "base relocation directory")) return false;
  mRelocationCount = 0;
  // This pass validates every entry while counting, which is why ForEachRelocation can ignore the
  // walk's result later.
  return WalkRelocations([](void *Context, UINT32) { ++*(UINT32 *)Context; }, &mRelocationCount);
}

bool PeFile::WalkRelocations(Visitor Visit, void *Context) const {
  const UINT32 Rva = DirectoryEntry(kBaseReloc).Rva, Size = DirectoryEntry(kBaseReloc).Size;
  const UINT8 *P = mFile + mRelocationOffset;
  TextWriter W(mReason, sizeof(mReason));
  for (UINT32 Done = 0; Done < Size;) {
    if (Size - Done < 8) return W.Add("base relocation block at RVA ").Hex(Rva + Done).Add(" is truncated"), false;
    const UINT32 Page = Read<UINT32>(P + Done), Block = Read<UINT32>(P + Done + 4);
    // The minimum of 8 guarantees progress, an even size keeps the last 2-byte entry inside the
    // block, and the upper limit keeps Size - Done from wrapping.
    if (Block < 8 || Block % 2 != 0 || Block > Size - Done)
      return W.Add("base relocation block at RVA ").Hex(Rva + Done).Add(" has a bad size ").Hex(Block), false;
    for (UINT32 E = 8; E < Block; E += 2) {
      // The top 4 bits are the type, the low 12 the offset in the page: 0xA123 in page 0x2000 is
      // type 10 at RVA 0x2123.
      const UINT16 Entry = Read<UINT16>(P + Done + E);
      const UINT32 Type = Entry >> 12;
      const UINT32 Target = Page + (Entry & 0xFFF);
      // These entries are padding that fixes up nothing, so they are skipped before the bounds
      // test.
      if (Type == kRelocationAbsolute) continue;
      if (Type != kRelocationDir64)
        return W.Add("unsupported base relocation type ").Decimal(Type).Add(" at RVA ").Hex(Target), false;
      // All 8 bytes must fit: in an image of 0x5000 bytes the last valid target is 0x4FF8.
      if ((UINT64)Target + 8 > mOptional.SizeOfImage)
        return W.Add("base relocation at RVA ").Hex(Target).Add(" points outside the image"), false;
      Visit(Context, Target);
    }
    Done += Block;
  }
  return true;
}

// Dest must hold SizeOfImage bytes.
void PeFile::Load(UINT8 *Dest) const {
  __builtin_memset(Dest, 0, mOptional.SizeOfImage);
  __builtin_memcpy(Dest, mFile, mOptional.SizeOfHeaders);
  for (UINT32 I = 0; I < SectionCount(); ++I) {
    const PeSectionHeader &S = mSections[I];
    // Raw data may be padded beyond the virtual size: with 0x400 raw and 0x234 virtual bytes, only
    // 0x234 are copied. In the opposite case the remainder stays zero.
    const UINT32 Copy = S.SizeOfRawData < S.VirtualSize ? S.SizeOfRawData : S.VirtualSize;
    if (Copy != 0) __builtin_memcpy(Dest + S.VirtualAddress, mFile + S.PointerToRawData, Copy);
  }
}

void PeFile::Relocate(UINT8 *Dest, UINT64 NewBase) const {
  // Wraps modulo 2^64, so a lower base works too: from 0x10000 to 0x4000, a field of 0x11230
  // becomes 0x5230. The delta starts from the file's base, so a second call on the same copy would
  // shift it twice; load it afresh first.
  const UINT64 Delta = NewBase - mOptional.ImageBase;
  ForEachRelocation([&](UINT32 Rva) {
    const UINT64 Value = Read<UINT64>(Dest + Rva) + Delta;
    __builtin_memcpy(Dest + Rva, &Value, sizeof(Value));
  });
  // A file offset serves as an offset into Dest because Load copies the headers unchanged to its
  // start.
  __builtin_memcpy(Dest + ImageBaseOffset(), &NewBase, sizeof(NewBase));
}

}  // namespace FirmwareCore
