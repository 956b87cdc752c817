// What the SMM core would load from a firmware file or volume: the checks that
// vantrel-package --check and vantrel inspect make beyond the format's own.
#pragma once

#include "Ffs.h"

namespace vantrel::package {

// A file holding a PE32 image must be of an SMM type, and each of its images must pass
// the PE checks of every tool (machine, subsystem, sections, relocations) and carry at
// most one whole board record. Throws FormatError naming the file and the reason.
void CheckLoadable(const FileInfo &file);
// The same for every file of a volume, naming the file's offset.
void CheckLoadable(const VolumeInfo &volume);

}  // namespace vantrel::package
