// The packaging tool's checking reader on any bytes, read as a firmware file (for both
// erase polarities) and as a firmware volume: it refuses with a FormatError or returns
// a description whose every file and section lies inside the bytes it was given. What
// it accepts then goes through the loadability checks (the runner's PE checker on each
// image), which refuse with a FormatError too.
#include <cstdint>
#include <vector>

#include "Ffs.h"
#include "Fuzz.h"
#include "Loadable.h"

namespace {

void CheckFile(const package::FileInfo &f, size_t limit) {
  FUZZ_CHECK(f.headerSize <= f.size && f.size <= limit);
  for (const auto &s : f.sections) {
    FUZZ_CHECK(s.offset >= f.headerSize && s.offset + s.size <= f.size);
    FUZZ_CHECK(s.body.size() <= s.size);
  }
  (void)package::Describe(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  for (bool polarity : {true, false}) {
    try {
      const package::FileInfo f = package::ReadFile(bytes.data(), bytes.size(), polarity);
      CheckFile(f, bytes.size());
      package::CheckLoadable(f);
    } catch (const package::FormatError &) {
    }
  }
  try {
    const package::VolumeInfo v = package::ReadVolume(bytes);
    FUZZ_CHECK(v.length <= bytes.size() && v.headerLength <= v.length);
    for (const auto &f : v.files) {
      FUZZ_CHECK(f.offset >= v.headerLength && f.offset + f.size <= v.length);
      CheckFile(f, v.length - f.offset);
    }
    FUZZ_CHECK(v.freeOffset + v.freeSize <= v.length);
    (void)package::Describe(v);
    package::CheckLoadable(v);
  } catch (const package::FormatError &) {
  }
  return 0;
}
