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

void CheckFile(const vantrel::package::FileInfo &f, size_t limit) {
  FUZZ_CHECK(f.header_size <= f.size && f.size <= limit);
  for (const auto &s : f.sections) {
    FUZZ_CHECK(s.offset >= f.header_size && s.offset + s.size <= f.size);
    FUZZ_CHECK(s.body.size() <= s.size);
  }
  (void)vantrel::package::Describe(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  for (bool polarity : {true, false}) {
    try {
      const vantrel::package::FileInfo f = vantrel::package::ReadFile(bytes.data(), bytes.size(), polarity);
      CheckFile(f, bytes.size());
      vantrel::package::CheckLoadable(f);
    } catch (const vantrel::package::FormatError &) {
    }
  }
  try {
    const vantrel::package::VolumeInfo v = vantrel::package::ReadVolume(bytes);
    FUZZ_CHECK(v.length <= bytes.size() && v.header_length <= v.length);
    for (const auto &f : v.files) {
      FUZZ_CHECK(f.offset >= v.header_length && f.offset + f.size <= v.length);
      CheckFile(f, v.length - f.offset);
    }
    FUZZ_CHECK(v.free_offset + v.free_size <= v.length);
    (void)vantrel::package::Describe(v);
    vantrel::package::CheckLoadable(v);
  } catch (const vantrel::package::FormatError &) {
  }
  return 0;
}
