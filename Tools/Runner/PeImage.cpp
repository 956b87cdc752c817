/*
 * Turns the bytes of a PE32+ driver file into checked headers, sections and relocations, then lays
 * that image out in memory at a given base. Parsing throws PeError at the first rule broken, so
 * code holding a parsed image can rely on the ranges proved here. Headers are parsed before
 * relocations, because finding the relocation directory takes the section list and the
 * directories. LoadInto works from the same kept file bytes and does not repeat the range checks.
 */
#include "PeImage.h"

#include <cstring>

#include "InputFile.h"

namespace vantrel {

namespace {

uint16_t Le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t Le64(const uint8_t *p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

std::string HexText(uint64_t value) {
  char buf[24];
  snprintf(buf, sizeof(buf), "0x%llX", (unsigned long long)value);
  return buf;
}

// COFF and optional-header offsets (PE32+).
constexpr uint32_t kDosLfanew = 0x3C;
constexpr uint32_t kCoffSize = 20;
constexpr uint32_t kOptMagic = 0, kOptEntry = 16, kOptImageBase = 24, kOptSectionAlign = 32, kOptFileAlign = 36,
                   kOptImageSize = 56, kOptHeadersSize = 60, kOptSubsystem = 68, kOptDllChars = 70,
                   kOptNumberOfRvaAndSizes = 108, kOptDirectories = 112;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr unsigned kRelBasedAbsolute = 0, kRelBasedDir64 = 10;

}  // namespace

PeImage PeImage::ReadFile(const std::string &path) {
  std::vector<uint8_t> bytes;
  try {
    bytes = ReadInputFile(path, kMaxFileSize, "a driver image");
  } catch (const InputError &e) {
    throw PeError(e.what());
  }
  return Parse(std::move(bytes), path);
}

PeImage PeImage::Parse(std::vector<uint8_t> bytes, const std::string &name) {
  PeImage image;
  image.name_ = name;
  image.bytes_ = std::move(bytes);
  image.ParseHeaders();
  image.ParseRelocations();
  return image;
}

void PeImage::Refuse(const std::string &why) const { throw PeError(name_ + ": refused: " + why); }

// Returns a pointer into bytes_ once the whole range is known to fit. Subtracting the offset from
// the size, instead of adding offset and length, keeps huge values from wrapping: in a 100-byte
// file, offset 96 with length 8 fails because 8 exceeds the 4 bytes left.
const uint8_t *PeImage::At(uint64_t offset, uint64_t length, const char *what) const {
  if (offset > bytes_.size() || length > bytes_.size() - offset)
    Refuse(std::string("truncated file: ") + what + " at file offset " + HexText(offset) + " (+" + HexText(length) +
           ") lies beyond the end of the file (" + HexText(bytes_.size()) + " bytes)");
  return bytes_.data() + offset;
}

std::pair<uint32_t, uint32_t> PeImage::directory(unsigned index) const {
  return index < directories_.size() ? directories_[index] : std::pair<uint32_t, uint32_t>{0, 0};
}

// The end is exclusive: a section at 0x1000 with size 0x234 holds 0x1233 but not 0x1234. An RVA in
// the headers or in a gap gives null.
const PeSection *PeImage::SectionAt(uint32_t rva) const {
  for (const auto &s : sections_)
    if (rva >= s.rva && rva - s.rva < s.virtual_size) return &s;
  return nullptr;
}

// Maps an RVA range to file data, and needs it both inside one section in memory and inside that
// section's raw bytes. With section RVA 0x2000, virtual size 0x1000, raw offset 0x600 and raw size
// 0x200, RVA 0x2010 gives 0x610, while a length of 0x200 from there is refused because 0x210
// exceeds the raw size.
uint64_t PeImage::FileOffsetOf(uint32_t rva, uint32_t length, const char *what) const {
  const PeSection *s = SectionAt(rva);
  if (!s || uint64_t(rva) + length > uint64_t(s->rva) + s->virtual_size)
    Refuse(std::string(what) + " at RVA " + HexText(rva) + " (+" + HexText(length) + ") is not inside one section");
  uint64_t in_section = rva - s->rva;
  if (in_section + length > s->raw_size)
    Refuse(std::string(what) + " at RVA " + HexText(rva) + " is not backed by file data of section " + s->name);
  return s->raw_offset + in_section;
}

void PeImage::ParseHeaders() {
  const uint8_t *dos = At(0, 0x40, "DOS header");
  if (dos[0] != 'M' || dos[1] != 'Z') Refuse("bad DOS signature (expected \"MZ\")");
  const uint32_t pe = Le32(dos + kDosLfanew);
  const uint8_t *sig = At(pe, 4 + kCoffSize, "PE signature and COFF header");
  if (memcmp(sig, "PE\0\0", 4) != 0) Refuse("bad PE signature at file offset " + HexText(pe) + " (expected \"PE\\0\\0\")");
  const uint8_t *coff = sig + 4;
  machine_ = Le16(coff + 0);
  if (machine_ != kMachineAmd64)
    Refuse("machine type " + HexText(machine_) + " is not AMD64 (" + HexText(kMachineAmd64) + ")");
  const uint16_t section_count = Le16(coff + 2);
  const uint16_t opt_size = Le16(coff + 16);

  const uint64_t opt_offset = uint64_t(pe) + 4 + kCoffSize;
  const uint8_t *opt = At(opt_offset, 2, "optional header");
  const uint16_t magic = Le16(opt + kOptMagic);
  if (magic != kMagicPe32Plus)
    Refuse("optional header magic " + HexText(magic) + " is not PE32+ (" + HexText(kMagicPe32Plus) + ")");
  // Together with the next line, this puts the fixed fields up to offset 112 inside both the
  // declared header and the file, so the reads below need no tests of their own.
  if (opt_size < kOptDirectories) Refuse("optional header too small (" + std::to_string(opt_size) + " bytes)");
  opt = At(opt_offset, opt_size, "optional header");

  entry_rva_ = Le32(opt + kOptEntry);
  image_base_ = Le64(opt + kOptImageBase);
  section_alignment_ = Le32(opt + kOptSectionAlign);
  const uint32_t file_alignment = Le32(opt + kOptFileAlign);
  image_size_ = Le32(opt + kOptImageSize);
  headers_size_ = Le32(opt + kOptHeadersSize);
  subsystem_ = Le16(opt + kOptSubsystem);
  dll_characteristics_ = Le16(opt + kOptDllChars);
  const uint32_t dir_count = Le32(opt + kOptNumberOfRvaAndSizes);
  // Sixteen entries need 112 + 16 * 8 = 240 bytes, so a header of 232 bytes can hold 15 at the
  // most.
  if (dir_count > 16 || kOptDirectories + uint64_t(dir_count) * 8 > opt_size)
    Refuse("optional header declares " + std::to_string(dir_count) + " data directories that do not fit in it");
  for (uint32_t i = 0; i < dir_count; ++i)
    directories_.emplace_back(Le32(opt + kOptDirectories + 8 * i), Le32(opt + kOptDirectories + 8 * i + 4));

  if (subsystem_ != kSubsystemBootServiceDriver)
    Refuse("subsystem " + std::to_string(subsystem_) + " is not EFI boot service driver (11)");
  if (section_alignment_ != kSectionAlignment)
    Refuse("section alignment " + HexText(section_alignment_) + " is not 4 KiB");
  if (file_alignment == 0 || (file_alignment & (file_alignment - 1)) != 0)
    Refuse("file alignment " + HexText(file_alignment) + " is not a power of two");
  if (image_size_ == 0 || image_size_ % section_alignment_ != 0)
    Refuse("image size " + HexText(image_size_) + " is not a multiple of the section alignment");
  if (headers_size_ > image_size_) Refuse("headers larger than the image");
  // LoadInto copies this many bytes from the file without a test, so the headers must fit the file
  // as well as the image.
  At(0, headers_size_, "headers");

  // Sections.
  const uint64_t table = opt_offset + opt_size;
  const uint8_t *sh = At(table, uint64_t(section_count) * kSectionHeaderSize, "section table");
  if (table + uint64_t(section_count) * kSectionHeaderSize > headers_size_)
    Refuse("section table extends past the headers");
  // Sections must come in rising RVA order without overlap; next_rva is the first address the next
  // one may use.
  uint32_t next_rva = headers_size_;
  for (unsigned i = 0; i < section_count; ++i, sh += kSectionHeaderSize) {
    PeSection s;
    // A name that fills all 8 bytes has no terminator, hence the bounded length.
    s.name.assign(reinterpret_cast<const char *>(sh), strnlen(reinterpret_cast<const char *>(sh), 8));
    s.virtual_size = Le32(sh + 8);
    s.rva = Le32(sh + 12);
    s.raw_size = Le32(sh + 16);
    s.raw_offset = Le32(sh + 20);
    s.characteristics = Le32(sh + 36);
    const std::string label = "section " + s.name;
    // Done before the range checks, so that they and SectionAt work with the size the section
    // really takes.
    if (s.virtual_size == 0) s.virtual_size = s.raw_size;
    if (s.rva % section_alignment_ != 0) Refuse(label + " at RVA " + HexText(s.rva) + " is not 4 KiB aligned");
    if (s.rva < next_rva) Refuse(label + " overlaps the headers or the previous section");
    if (uint64_t(s.rva) + s.virtual_size > image_size_) Refuse(label + " extends past the image size");
    if (s.raw_size != 0) At(s.raw_offset, s.raw_size, label.c_str());
    if (!s.code() && s.executable()) Refuse("data " + label + " is executable");
    // This also catches a writable section that is marked as code but not executable.
    if ((s.code() || s.executable()) && s.writable()) Refuse("code " + label + " is writable");
    next_rva = s.rva + s.virtual_size;
    sections_.push_back(s);
  }

  const PeSection *entry = SectionAt(entry_rva_);
  if (!entry || !entry->executable()) Refuse("entry point RVA " + HexText(entry_rva_) + " is not in a code section");
  if (directory(kImport).second != 0 || directory(kDelayImport).second != 0) Refuse("an import table is present");
  if ((dll_characteristics_ & kDllNxCompat) == 0) Refuse("the NX-compatible flag (DllCharacteristics 0x100) is missing");
  if (directory(kDebug).second != 0) Refuse("a debug directory is present");
  if (directory(kBaseReloc).second == 0) Refuse("no base relocation directory");
}

void PeImage::ParseRelocations() {
  const auto [rva, size] = directory(kBaseReloc);
  const uint8_t *p = At(FileOffsetOf(rva, size, "base relocation directory"), size, "base relocation directory");
  uint32_t done = 0;
  while (done < size) {
    if (size - done < 8) Refuse("base relocation block at RVA " + HexText(rva + done) + " is truncated");
    const uint32_t page = Le32(p + done), block = Le32(p + done + 4);
    // A size of at least 8 keeps the walk moving forward, and an even one no larger than the rest
    // keeps each entry read inside the directory.
    if (block < 8 || block % 2 != 0 || block > size - done)
      Refuse("base relocation block at RVA " + HexText(rva + done) + " has a bad size " + HexText(block));
    for (uint32_t e = 8; e < block; e += 2) {
      const uint16_t entry = Le16(p + done + e);
      // The top four bits are the type, the low twelve the offset in the page: 0xA018 on page
      // 0x3000 is type 10 at RVA 0x3018.
      const unsigned type = entry >> 12;
      const uint32_t target = page + (entry & 0xFFF);
      if (type == kRelBasedAbsolute) continue;
      if (type != kRelBasedDir64)
        Refuse("unsupported base relocation type " + std::to_string(type) + " at RVA " + HexText(target));
      // LoadInto patches 8 bytes at each target without a test, so the whole field must lie inside
      // the image here.
      if (uint64_t(target) + 8 > image_size_)
        Refuse("base relocation at RVA " + HexText(target) + " points outside the image");
      relocations_.push_back({target});
    }
    done += block;
  }
}

void PeImage::LoadInto(uint8_t *dest, uint64_t dest_size, uint64_t base) const {
  if (dest_size < image_size_)
    throw PeError(name_ + ": image needs " + HexText(image_size_) + " bytes, only " + HexText(dest_size) + " given");
  if (base % kSectionAlignment != 0) throw PeError(name_ + ": load address " + HexText(base) + " is not 4 KiB aligned");
  // Zeroes stand for whatever the file does not supply: gaps between sections and the tail of one
  // whose virtual size exceeds its raw size.
  memset(dest, 0, image_size_);
  memcpy(dest, bytes_.data(), headers_size_);
  for (const auto &s : sections_) {
    const uint32_t copy = s.raw_size < s.virtual_size ? s.raw_size : s.virtual_size;
    if (copy) memcpy(dest + s.rva, bytes_.data() + s.raw_offset, copy);
  }
  // Unsigned arithmetic wraps, so a base below the preferred one works too: moved from 0x140000000
  // to 0x10000000, a stored 0x140001010 becomes 0x10001010.
  const uint64_t delta = base - image_base_;
  for (const auto &r : relocations_) {
    uint64_t value;
    memcpy(&value, dest + r.rva, 8);
    value += delta;
    memcpy(dest + r.rva, &value, 8);
  }
  // The loaded header records where the image now lives, as a loader leaves it.
  const uint32_t pe = Le32(bytes_.data() + kDosLfanew);
  // This field lies inside the copied headers, because the section table that follows it was
  // required to end there.
  uint8_t *image_base_field = dest + pe + 4 + kCoffSize + kOptImageBase;
  memcpy(image_base_field, &base, 8);
}

}  // namespace vantrel
