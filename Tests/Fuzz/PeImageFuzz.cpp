// The runner's PE checker and loader on any bytes: Parse refuses or accepts, and an
// accepted image loads into exactly image_size() bytes with every section, relocation
// and header field inside them.
#include <cstdint>
#include <vector>

#include "Fuzz.h"
#include "Host/PeImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  vantrel::host::PeImage image;
  try {
    image = vantrel::host::PeImage::Parse(std::move(bytes), "fuzz");
  } catch (const vantrel::host::PeError &) {
    return 0;
  }
  FUZZ_CHECK(image.image_size() != 0 && image.image_size() % image.section_alignment() == 0);
  FUZZ_CHECK(image.headers_size() <= image.image_size());
  for (const auto &s : image.sections()) FUZZ_CHECK(uint64_t(s.rva) + s.virtual_size <= image.image_size());
  for (const auto &r : image.relocations()) FUZZ_CHECK(uint64_t(r.rva) + 8 <= image.image_size());
  const auto *entry = image.SectionAt(image.entry_rva());
  FUZZ_CHECK(entry != nullptr && entry->executable());

  // Images beyond SMRAM's size are not worth the memory; the loader must refuse a small
  // destination and a misaligned base on its own.
  if (image.image_size() > (64u << 20)) return 0;
  std::vector<uint8_t> small(image.image_size() - 1);
  try {
    image.LoadInto(small.data(), small.size(), 0x7F000000);
    FUZZ_CHECK(!"loaded into a destination smaller than the image");
  } catch (const vantrel::host::PeError &) {
  }
  std::vector<uint8_t> dest(image.image_size());
  try {
    image.LoadInto(dest.data(), dest.size(), 0x7F000800);
    FUZZ_CHECK(!"loaded at a base that is not 4 KiB aligned");
  } catch (const vantrel::host::PeError &) {
  }
  // Exactly image_size() bytes: a write past them is an out-of-bounds write.
  image.LoadInto(dest.data(), dest.size(), 0x7F000000);
  return 0;
}
