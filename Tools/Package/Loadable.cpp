/*
 * Tests parsed files against what the SMM core would accept. The volume overload passes each file
 * to the file overload, and PE and board errors are turned into FormatError with the file's name
 * in front.
 */
#include "Loadable.h"

#include "BoardFile.h"
#include "Host/PeImage.h"

namespace vantrel::package {

void CheckLoadable(const FileInfo &f) {
  const SectionInfo *pe = f.Find(kSectionPe32);
  // A file without a PE32 section has no image to load, so it passes whatever its type.
  if (!pe) return;
  const std::string label = "file " + f.name.ToString() + ": ";
  if (f.type != kFileTypeSmm && f.type != kFileTypeCombinedSmmDxe)
    throw FormatError(label + "type " + FileTypeName(f.type) + " holds a PE32 image the SMM core would not load " +
                      "(an SMM driver is of type SMM 0x0A or COMBINED_SMM_DXE 0x0C)");
  for (const SectionInfo &s : f.sections)
    if (s.type == kSectionPe32) {
      const std::string name = "PE32 section at file offset " + Hex(s.offset);
      try {
        // Both results are dropped; the calls are made for the exceptions they throw.
        host::PeImage::Parse(s.body, name);
        board::FindRecord(s.body, name);
      } catch (const host::PeError &e) {
        throw FormatError(label + e.what());
      } catch (const board::BoardError &e) {
        throw FormatError(label + e.what());
      }
    }
}

void CheckLoadable(const VolumeInfo &v) {
  for (const FileInfo &f : v.files) {
    try {
      CheckLoadable(f);
    } catch (const FormatError &e) {
      throw FormatError("file at volume offset " + Hex(f.offset) + ": " + e.what());
    }
  }
}

}  // namespace vantrel::package
