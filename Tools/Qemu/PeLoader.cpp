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

UINT64 Pages(UINT64 Size) { return (Size + kPageSize - 1) & ~(kPageSize - 1); }

void MapImage(UINT64 Base, const FirmwareCore::PeFile &Pe) {
  MapSmramPages(Base, Pages(Pe.Optional().SizeOfHeaders), PageKind::ReadOnly);
  for (UINT32 S = 0; S < Pe.SectionCount(); ++S) {
    const UINT32 Flags = Pe.Section(S).Characteristics;
    const PageKind Kind = Flags & FirmwareCore::PeFile::kSectionWrite     ? PageKind::Data
                          : Flags & FirmwareCore::PeFile::kSectionExecute ? PageKind::Code
                                                                          : PageKind::ReadOnly;
    MapSmramPages(Base + Pe.Section(S).VirtualAddress, Pages(Pe.Section(S).VirtualSize), Kind);
  }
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
