/*
 * Turns a driver image into plain fields and vectors that host code can query. ReadFile fetches
 * the bytes and Parse has the firmware core's reader check them before a single field is copied.
 * The image keeps the bytes but no reader, so LoadInto sets up a fresh one for each call.
 */
#include "Host/PeImage.h"

#include <cstring>

#include "Host/InputFile.h"

#include "FirmwareCore/PeFile.h"
#include "Host/Text.h"

namespace vantrel::host {

namespace {

// The firmware core's reader over the image's bytes; the bytes were checked before.
FirmwareCore::PeFile Reader(const std::vector<uint8_t> &bytes) {
  FirmwareCore::PeFile file;
  // The result is not looked at because Parse let the same bytes through and bytes_ does not
  // change afterwards.
  file.Check(bytes.data(), bytes.size());
  return file;
}

}  // namespace

PeImage PeImage::ReadFile(const std::string &path) {
  std::vector<uint8_t> bytes;
  try {
    bytes = ReadInputFile(path, kMaxFileSize, "a driver image");
  } catch (const InputError &e) {
    // Callers get one exception type, PeError, for unreadable and refused files alike.
    throw PeError(e.what());
  }
  return Parse(std::move(bytes), path);
}

PeImage PeImage::Parse(std::vector<uint8_t> bytes, const std::string &name) {
  PeImage image;
  image.name_ = name;
  image.bytes_ = std::move(bytes);
  FirmwareCore::PeFile file;
  if (!file.Check(image.bytes_.data(), image.bytes_.size()))
    throw PeError(name + ": refused: " + Printable(file.Reason()));
  const auto &o = file.Optional();
  image.machine_ = file.Coff().Machine;
  image.subsystem_ = o.Subsystem;
  image.dll_characteristics_ = o.DllCharacteristics;
  image.image_base_ = o.ImageBase;
  image.entry_rva_ = o.AddressOfEntryPoint;
  image.image_size_ = o.SizeOfImage;
  image.headers_size_ = o.SizeOfHeaders;
  image.section_alignment_ = o.SectionAlignment;
  for (uint32_t i = 0; i < o.NumberOfRvaAndSizes; ++i)
    image.directories_.emplace_back(o.DataDirectory[i].Rva, o.DataDirectory[i].Size);
  for (uint32_t i = 0; i < file.SectionCount(); ++i) {
    const auto &h = file.Section(i);
    PeSection s;
    // A name that fills all 8 bytes, such as ".textbss", has no NUL after it.
    s.name.assign(h.Name, strnlen(h.Name, 8));
    s.rva = h.VirtualAddress;
    s.virtual_size = h.VirtualSize;
    s.raw_offset = h.PointerToRawData;
    s.raw_size = h.SizeOfRawData;
    s.characteristics = h.Characteristics;
    image.sections_.push_back(s);
  }
  file.ForEachRelocation([&](uint32_t rva) { image.relocations_.push_back({rva}); });
  return image;
}

std::pair<uint32_t, uint32_t> PeImage::directory(unsigned index) const {
  return index < directories_.size() ? directories_[index] : std::pair<uint32_t, uint32_t>{0, 0};
}

const PeSection *PeImage::SectionAt(uint32_t rva) const {
  // Subtracting avoids the 32-bit wrap of rva + virtual_size: 0xFFFFF000 + 0x2000 would give
  // 0x1000. An RVA in the headers alone yields nullptr.
  for (const auto &s : sections_)
    if (rva >= s.rva && rva - s.rva < s.virtual_size) return &s;
  return nullptr;
}

void PeImage::LoadInto(uint8_t *dest, uint64_t dest_size, uint64_t base) const {
  if (dest_size < image_size_)
    throw PeError(name_ + ": image needs " + Hex(image_size_) + " bytes, only " + Hex(dest_size) + " given");
  if (base % FirmwareCore::PeFile::kSectionAlignment != 0)
    throw PeError(name_ + ": load address " + Hex(base) + " is not 4 KiB aligned");
  const FirmwareCore::PeFile file = Reader(bytes_);
  // Load comes first, since Relocate patches fields in the loaded copy. dest itself need not lie
  // at base.
  file.Load(dest);
  file.Relocate(dest, base);
}

}  // namespace vantrel::host
