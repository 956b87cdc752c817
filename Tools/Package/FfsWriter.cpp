// Writes firmware files and volumes, header structs first, then their checksums.
#include <algorithm>

#include "Ffs.h"

namespace vantrel::package {

namespace {

// Each character becomes its code and a zero high byte, little-endian, followed by a two-byte NUL:
// "Hi" gives 48 00 69 00 00 00. This is the form FromUcs2 reads back.
Bytes ToUcs2(const std::string &text) {
  Bytes out;
  for (char c : text) {
    // A plain char may be signed; the cast makes bytes from 0x80 up compare as large values.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) throw FormatError("text '" + text + "' must be printable ASCII");
    out.push_back(u);
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

}  // namespace

// Reserves a zeroed header, appends the sections behind it, and fills the header in last, when the
// size and the data are known. The depex, name and version sections are left out when empty; the
// PE32 section is always written.
Bytes BuildFile(const FileContents &c) {
  Bytes f(kFileHeaderSize, 0);
  auto add = [&](std::uint8_t type, const Bytes &body) {
    // Padding goes in before a section, not after it, so it belongs to no section's size and the
    // file ends exactly with its last section.
    f.resize(AlignUp(f.size(), kSectionAlignment), 0);
    std::size_t size = kSectionHeaderSize + body.size();
    // The limit itself is refused here, though a whole file may reach it, because an all-ones
    // section size announces an extended header.
    if (size >= kMaxFileSize)
      throw FormatError(SectionTypeName(type) + " section of " + std::to_string(size) +
                        " bytes does not fit a 24-bit size");
    SectionHeader header{};
    Write24(header.size, static_cast<std::uint32_t>(size));
    header.type = type;
    const std::size_t at = f.size();
    f.resize(at + sizeof(header));
    // The address is taken after the resize, which may move the buffer.
    Store(&f[at], header);
    f.insert(f.end(), body.begin(), body.end());
  };
  if (!c.depex.empty()) add(kSectionSmmDepex, c.depex);
  add(kSectionPe32, c.image);
  if (!c.user_interface_name.empty()) add(kSectionUserInterface, ToUcs2(c.user_interface_name));
  if (!c.version.empty()) {
    // The build number comes first and the string follows at offset 2, as ReadSectionContents
    // expects.
    Bytes body(2);
    Write16(body.data(), c.build_number);
    Bytes text = ToUcs2(c.version);
    body.insert(body.end(), text.begin(), text.end());
    add(kSectionVersion, body);
  }
  if (f.size() > kMaxFileSize)
    throw FormatError("file of " + std::to_string(f.size()) + " bytes does not fit a 24-bit size");

  FileHeader h{};
  std::copy(c.name.bytes.begin(), c.name.bytes.end(), h.name);
  h.type = c.type;
  h.attributes = c.data_checksum ? kFfsAttribChecksum : 0;
  Write24(h.size, static_cast<std::uint32_t>(f.size()));
  // The header sum counts the file checksum and the state as zero; both are still zero here.
  Store(f.data(), h);
  // Negating the sum makes the header add up to 0 modulo 256: a sum of 0x35 gives 0xCB.
  h.header_checksum = static_cast<std::uint8_t>(-Sum8(f.data(), kFileHeaderSize));
  h.file_checksum = c.data_checksum
                        ? static_cast<std::uint8_t>(-Sum8(f.data() + kFileHeaderSize, f.size() - kFileHeaderSize))
                        : kFfsFixedChecksum;
  // Written inverted, for flash that erases to 1: a cleared bit is one that has been set. ReadFile
  // must be given the matching polarity.
  h.state = static_cast<std::uint8_t>(~(kFileHeaderConstruction | kFileHeaderValid | kFileDataValid));
  Store(f.data(), h);
  return f;
}

// Lays out the header, the file and erased space up to a whole number of blocks; block_size must
// not be 0. With a 72-byte header, a 5000-byte file and 4096-byte blocks, 5072 rounds up to 8192,
// or two blocks.
Bytes BuildVolume(const Bytes &file, std::uint32_t block_size) {
  const std::size_t header_length = kFvFixedHeaderSize + 2 * sizeof(BlockMapEntry);  // one entry + terminator
  const std::size_t file_offset = AlignUp(header_length, kFileAlignment);
  const std::size_t length = AlignUp(file_offset + file.size(), block_size);
  Bytes v(length, 0xFF);
  // The zeros left behind the single block map entry serve as its terminator.
  std::fill(v.begin(), v.begin() + header_length, 0);
  VolumeHeader h{};
  std::copy(kFfs2FileSystemGuid.bytes.begin(), kFfs2FileSystemGuid.bytes.end(), h.file_system_guid);
  h.fv_length = length;
  h.signature = kFvSignature;
  // Readable and memory-mapped flash that erases to 1; files need 8-byte alignment.
  h.attributes = kFvbReadEnabledCap | kFvbReadStatus | kFvbStickyWrite | kFvbMemoryMapped | kFvbErasePolarity |
                 3u << kFvbAlignmentShift;
  h.header_length = static_cast<std::uint16_t>(header_length);
  h.revision = kFvRevision;
  Store(v.data(), h);
  Store(&v[kFvFixedHeaderSize], BlockMapEntry{static_cast<std::uint32_t>(length / block_size), block_size});
  // Summed only after the block map is stored, since the checksum covers it, and while the
  // checksum field is still 0.
  h.checksum = static_cast<std::uint16_t>(-Sum16(v.data(), header_length));
  Store(v.data(), h);
  std::copy(file.begin(), file.end(), v.begin() + file_offset);
  return v;
}

}  // namespace vantrel::package
