// A PE32+ driver image as an SMM core sees it: checked, copied to its RVAs and relocated
// for a new base. One reader for the image engine, the QEMU harness and the packaging
// tool's check; header layouts are those of the PE/COFF format.
//
// Check() refuses anything an SMM core should not load, with a reason in words: a
// malformed or truncated file, a foreign machine or header format, a wrong subsystem,
// an image that is not executable or has its relocations stripped, an import table, no
// base relocations, sections that page protection could not enforce (not 4 KiB aligned,
// writable code, executable data), no NX-compatible flag, a debug directory.
#pragma once

#include "Uefi.h"

namespace FirmwareCore {

struct PeDosHeader {
  UINT16 Magic;  // "MZ"
  UINT16 Reserved[29];
  UINT32 NewHeader;  // file offset of the PE signature
};
static_assert(sizeof(PeDosHeader) == 64 && OFFSET_OF(PeDosHeader, NewHeader) == 0x3C, "DOS header");

struct PeCoffHeader {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
};
static_assert(sizeof(PeCoffHeader) == 20 && OFFSET_OF(PeCoffHeader, SizeOfOptionalHeader) == 16, "COFF header");

struct PeDataDirectory {
  UINT32 Rva;
  UINT32 Size;
};

struct PeOptionalHeader64 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT64 SizeOfStackReserve;
  UINT64 SizeOfStackCommit;
  UINT64 SizeOfHeapReserve;
  UINT64 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  PeDataDirectory DataDirectory[16];
};
static_assert(sizeof(PeOptionalHeader64) == 240 && OFFSET_OF(PeOptionalHeader64, AddressOfEntryPoint) == 16 &&
                  OFFSET_OF(PeOptionalHeader64, ImageBase) == 24 && OFFSET_OF(PeOptionalHeader64, SizeOfImage) == 56 &&
                  OFFSET_OF(PeOptionalHeader64, Subsystem) == 68 &&
                  OFFSET_OF(PeOptionalHeader64, NumberOfRvaAndSizes) == 108 &&
                  OFFSET_OF(PeOptionalHeader64, DataDirectory) == 112,
              "PE32+ optional header");

struct PeSectionHeader {
  char Name[8];
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
};
static_assert(sizeof(PeSectionHeader) == 40 && OFFSET_OF(PeSectionHeader, Characteristics) == 36, "section header");

class PeFile {
 public:
  static constexpr UINT16 kMachineAmd64 = 0x8664;
  static constexpr UINT16 kMagicPe32Plus = 0x20B;
  static constexpr UINT16 kExecutableImage = 0x0002, kRelocsStripped = 0x0001;
  static constexpr UINT16 kSubsystemBootServiceDriver = 11;
  static constexpr UINT16 kDllNxCompat = 0x0100;
  static constexpr UINT32 kSectionAlignment = 0x1000;
  static constexpr UINT32 kMaxSections = 32;
  static constexpr UINT32 kSectionCode = 0x00000020, kSectionExecute = 0x20000000, kSectionWrite = 0x80000000;
  enum Directory : UINT32 { kExport = 0, kImport = 1, kBaseReloc = 5, kDebug = 6, kIat = 12, kDelayImport = 13 };

  // Checks the file; false with Reason() when it is refused. The file must stay where
  // it is while the PeFile is used.
  bool Check(const UINT8 *File, UINT64 Size);
  const char *Reason() const { return mReason; }

  const PeCoffHeader &Coff() const { return mCoff; }
  const PeOptionalHeader64 &Optional() const { return mOptional; }
  UINT32 SectionCount() const { return mCoff.NumberOfSections; }
  // A section's header; a VirtualSize of 0 is taken as the raw size.
  const PeSectionHeader &Section(UINT32 Index) const { return mSections[Index]; }
  // The section holding an RVA, or -1.
  INT32 SectionAt(UINT64 Rva) const;
  PeDataDirectory DirectoryEntry(UINT32 Index) const;
  // File offset of the image-base field of the optional header.
  UINT64 ImageBaseOffset() const { return mOptionalOffset + OFFSET_OF(PeOptionalHeader64, ImageBase); }
  UINT32 RelocationCount() const { return mRelocationCount; }
  // The RVA of each 64-bit field the base relocations fix up, in directory order.
  template <typename Fn>
  void ForEachRelocation(Fn &&Visit) const {
    WalkRelocations([](void *Context, UINT32 Rva) { (*(decltype(&Visit))Context)(Rva); }, (void *)&Visit);
  }

  // Copies headers and sections to Dest[0, SizeOfImage) and zero-fills the rest.
  void Load(UINT8 *Dest) const;
  // Applies the base relocations to a loaded copy for `NewBase` and records the base in
  // its header, as a loader leaves it.
  void Relocate(UINT8 *Dest, UINT64 NewBase) const;

 private:
  using Visitor = void (*)(void *Context, UINT32 Rva);
  bool WalkRelocations(Visitor Visit, void *Context) const;
  bool Refuse();
  // File bytes [Offset, Offset + Length) exist; refuses as truncated otherwise.
  bool Within(UINT64 Offset, UINT64 Length, const char *What, INT32 Section = -1);

  const UINT8 *mFile = nullptr;
  UINT64 mSize = 0;
  UINT64 mOptionalOffset = 0;
  PeCoffHeader mCoff = {};
  PeOptionalHeader64 mOptional = {};
  PeSectionHeader mSections[kMaxSections] = {};
  UINT64 mRelocationOffset = 0;  // file offset of the base relocation directory
  UINT32 mRelocationCount = 0;
  mutable char mReason[160] = {};
};

}  // namespace FirmwareCore
