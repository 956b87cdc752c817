// Reads firmware files and volumes and checks every field, naming what is wrong.
#include <algorithm>
#include <array>
#include <bit>
#include <map>

#include "FirmwareCore/PeFile.h"
#include "Ffs.h"

namespace vantrel::package {

namespace {

// Turns the alignment bits of a file's attributes into bytes. The three-bit field, shifted down,
// gives index 0 to 7, and the separate second bit adds 8 to reach the large alignments. Attributes
// 0x10 give index 2, so 128 bytes; 0x12 give 2 | 8 = 10, so 512 KiB.
std::size_t DataAlignment(std::uint8_t attributes) {
  static const std::size_t table[16] = {1,           16,          128,         512,         1024,       4096,
                                        32768,       65536,       128 * 1024,  256 * 1024,  512 * 1024, 1024 * 1024,
                                        2048 * 1024, 4096 * 1024, 8192 * 1024, 16384 * 1024};
  return table[((attributes & kFfsAttribDataAlignment) >> 3) | ((attributes & kFfsAttribDataAlignment2) << 2)];
}

// RAW (0x01), pad, OEM and debug files fall outside this range, so ReadFile leaves their data
// unparsed and covers it by the data checksum rules alone.
bool HasSections(std::uint8_t file_type) { return file_type >= 0x02 && file_type <= 0x0F; }

// The two ranges rely on the section constants being consecutive. The PEI and SMM depex types are
// tested on their own because they don't directly follow RAW.
bool KnownSectionType(std::uint8_t type) {
  return (type >= kSectionCompression && type <= kSectionDisposable) || (type >= kSectionPe32 && type <= kSectionRaw) ||
         type == kSectionPeiDepex || type == kSectionSmmDepex;
}

// UCS-2 string that must end with its NUL at the end of `size` bytes; returned as UTF-8.
std::string FromUcs2(const std::uint8_t *p, std::size_t size, const std::string &what) {
  // Rejecting sizes below 2 here also keeps size - 2 below from wrapping around.
  if (size < 2 || size % 2 != 0)
    throw FormatError(what + " has " + std::to_string(size) + " bytes, not a UCS-2 string");
  if (Read16(p + size - 2) != 0) throw FormatError(what + " is not NUL-terminated");
  std::string out;
  // Stops at the first NUL, so the text ends there even if more units follow before the last one.
  for (std::size_t i = 0; i < size - 2 && Read16(p + i) != 0; i += 2) {
    std::uint16_t c = Read16(p + i);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two-byte UTF-8: the shift binds tighter than the |, so 0x00E9 gives 0xC0 | 3 = 0xC3 and
      // then 0x80 | 0x29 = 0xA9.
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Three-byte UTF-8 for the rest of the 16-bit range: 0x20AC becomes 0xE2 0x82 0xAC.
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The headers a listing shows: machine, optional-header magic, subsystem. The packaging
// tool describes any PE image it finds (PE32 too); checking a driver image for loading is
// the firmware core's reader's job.
PeInfo ReadPe(const Bytes &body) {
  using FirmwareCore::PeCoffHeader;
  using FirmwareCore::PeDosHeader;
  using FirmwareCore::PeOptionalHeader64;
  // The size test comes first, so the two byte reads and the Load after it stay inside the body.
  if (body.size() < sizeof(PeDosHeader) || body[0] != 'M' || body[1] != 'Z')
    throw FormatError("PE32 body has no DOS header ('MZ')");
  const auto dos = Load<PeDosHeader>(body.data());
  const std::uint32_t pe = dos.NewHeader;
  // Signature, COFF header, then the optional header up to and including Subsystem, which
  // PE32 and PE32+ keep at the same offset.
  constexpr std::size_t kNeeded = 4 + sizeof(PeCoffHeader) + OFFSET_OF(PeOptionalHeader64, Subsystem) + 2;
  // Comparing pe with the size first keeps the subtraction from wrapping. Adding pe + kNeeded
  // instead could overflow where std::size_t has 32 bits.
  if (pe > body.size() || body.size() - pe < kNeeded)
    throw FormatError("PE32 body: PE header offset " + Hex(pe) + " leaves no room for the headers");
  const std::uint8_t *h = body.data() + pe;
  if (h[0] != 'P' || h[1] != 'E' || h[2] != 0 || h[3] != 0) throw FormatError("PE32 body has no PE signature");
  const std::uint8_t *optional = h + 4 + sizeof(PeCoffHeader);
  PeInfo info;
  info.machine = Load<PeCoffHeader>(h + 4).Machine;
  info.magic = Read16(optional + OFFSET_OF(PeOptionalHeader64, Magic));
  info.subsystem = Read16(optional + OFFSET_OF(PeOptionalHeader64, Subsystem));
  if (info.magic != 0x10B && info.magic != 0x20B)
    throw FormatError("PE32 body: optional header magic " + Hex(info.magic, 4) + " is neither PE32 nor PE32+");
  return info;
}

// Decodes the body into the fields that belong to the section's type and leaves the others as they
// were, which is how Describe can tell what to print. Types without a case keep only their raw
// body. ReadFile puts the section's label in front of a FormatError thrown here.
void ReadSectionContents(SectionInfo &s) {
  const std::uint8_t *p = s.body.data();
  std::size_t n = s.body.size();
  switch (s.type) {
    case kSectionPe32: s.pe = ReadPe(s.body); break;
    case kSectionDxeDepex:
    case kSectionPeiDepex:
    case kSectionSmmDepex: s.depex = DecodeDepex(p, n); break;
    case kSectionUserInterface: s.text = FromUcs2(p, n, "user-interface name"); break;
    case kSectionVersion:
      if (n < 2) throw FormatError("version section has no build number");
      s.build_number = Read16(p);
      // A body of exactly two bytes passes the test above but leaves 0 bytes for the string, which
      // FromUcs2 rejects: a version section needs at least an empty, NUL-terminated string.
      s.text = FromUcs2(p + 2, n - 2, "version string");
      break;
    default: break;
  }
}

std::string SectionLabel(const SectionInfo &s) {
  return "section at file offset " + Hex(s.offset) + " (" + SectionTypeName(s.type) + ")";
}

}  // namespace

// Returns the first match in file order, or nullptr if there is none. The pointer refers into
// sections, so it is valid only while that vector is neither changed nor destroyed.
const SectionInfo *FileInfo::Find(std::uint8_t section_type) const {
  for (const SectionInfo &s : sections)
    if (s.type == section_type) return &s;
  return nullptr;
}

// Reads the one file that starts at data. The size argument is the number of bytes available,
// which may be more than the file takes; info.size tells its real length. The checks go from
// header to state and type, then sections, then data checksum, each relying on the bounds proved
// before it. Section bodies are copied, so the result doesn't depend on the buffer. The file's
// offset is left for ReadVolume to set.
FileInfo ReadFile(const std::uint8_t *data, std::size_t size, bool erase_polarity) {
  FileInfo info;
  if (size < kFileHeaderSize)
    throw FormatError("file header: only " + std::to_string(size) + " bytes, a file header needs " +
                      std::to_string(kFileHeaderSize));
  const auto header = Load<FileHeader>(data);
  info.attributes = header.attributes;
  // The attribute decides how long the header is, so the size is tested a second time before the
  // longer header is summed or loaded.
  info.header_size = (info.attributes & kFfsAttribLargeFile) ? kFileHeader2Size : kFileHeaderSize;
  if (size < info.header_size)
    throw FormatError("file header: only " + std::to_string(size) + " bytes, a large-file header needs " +
                      std::to_string(kFileHeader2Size));
  // The header sum counts the file checksum and the state as zero, so both are subtracted again,
  // and the cast reduces the result modulo 256. With a raw sum of 0xA2, file checksum 0xAA and
  // state 0xF8, the result is 162 - 170 - 248 = -256, which is 0.
  std::uint8_t header_sum =
      static_cast<std::uint8_t>(Sum8(data, info.header_size) - header.file_checksum - header.state);
  if (header_sum != 0)
    throw FormatError("file header: checksum wrong (header bytes sum to " + Hex(header_sum, 2) + ", expected 0)");

  info.name = Guid::FromBytes(data);
  info.type = header.type;
  const std::string label = "file " + info.name.ToString() + ": ";
  info.size = (info.attributes & kFfsAttribLargeFile) ? Load<FileHeader2>(data).extended_size : Read24(header.size);
  // Once Size is at least the header size, the body size computed further down can't wrap; the
  // next test keeps all later reads inside the buffer.
  if (info.size < info.header_size)
    throw FormatError(label + "Size " + std::to_string(info.size) + " is smaller than its header");
  if (info.size > size)
    throw FormatError(label + "Size " + std::to_string(info.size) + " runs past the end (" + std::to_string(size) +
                      " bytes available)");

  // Undoes the erase polarity, so that a set bit means the same on both kinds of flash. Where
  // erased bits read as 1, a stored 0xF8 becomes 0x07, whose highest bit is data valid.
  info.state = static_cast<std::uint8_t>(header.state ^ (erase_polarity ? 0xFF : 0x00));
  std::uint8_t state = HighestFileStateBit(info.state);
  if (state != kFileDataValid)
    throw FormatError(label + "state byte " + Hex(header.state, 2) + " means " + FileStateName(info.state) +
                      ", not a valid file");
  // Together the three type tests let through 0x01 to 0x0F and 0xC0 up to the pad type.
  if (info.type == 0x00) throw FormatError(label + "type 0x00 is only a search wildcard");
  if (info.type > kFileTypePad) throw FormatError(label + "reserved file type " + Hex(info.type, 2));
  if (info.type > 0x0F && info.type < 0xC0) throw FormatError(label + "undefined file type " + Hex(info.type, 2));
  // A pad file's name is free (often all 0x00 or all 0xFF); any other file is found by it.
  if (info.type != kFileTypePad) {
    if (std::all_of(header.name, header.name + 16, [](std::uint8_t b) { return b == 0x00; }))
      throw FormatError(label + "the zero GUID is not a file name");
    if (std::all_of(header.name, header.name + 16, [](std::uint8_t b) { return b == 0xFF; }))
      throw FormatError(label + "the all-ones GUID is not a file name (it reads as erased flash)");
  }
  // Only recorded here, because a file on its own has no position; ReadVolume checks it against
  // the file's place in the volume.
  info.data_alignment = DataAlignment(info.attributes);

  // Sections and the type's rules first, so a damaged section header is named as such; the
  // data checksum below covers the sections too.
  if (HasSections(info.type)) {
    // Offsets count from the start of the file, header included. Aligning comes before the end
    // test, so a file may stop right after its last section without padding: with 4-byte
    // alignment, a section ending at 45 in a 45-byte file moves pos to 48 and ends the loop.
    for (std::size_t pos = info.header_size;;) {
      pos = AlignUp(pos, kSectionAlignment);
      if (pos >= info.size) break;
      SectionInfo s;
      s.offset = pos;
      std::size_t left = info.size - pos;
      std::string where = label + "section at file offset " + Hex(pos) + ": ";
      if (left < kSectionHeaderSize)
        throw FormatError(where + "only " + std::to_string(left) + " bytes left for a section header");
      const auto section = Load<SectionHeader>(data + pos);
      s.type = section.type;
      std::size_t header_size = kSectionHeaderSize;
      s.size = Read24(section.size);
      // All ones in the 24-bit field means that the real size is in the longer header, which must
      // be known to fit before it is loaded.
      if (s.size == 0xFFFFFF) {
        header_size = kSectionHeader2Size;
        if (left < header_size)
          throw FormatError(where + "only " + std::to_string(left) + " bytes left for an extended section header");
        s.size = Load<SectionHeader2>(data + pos).extended_size;
      }
      where = label + SectionLabel(s) + ": ";
      if (!KnownSectionType(s.type)) throw FormatError(where + "unknown section type");
      // This lower bound also guarantees progress: a section of size 0 would leave pos where it is
      // and repeat forever. With the upper bound below it, the range copied into the body is
      // valid.
      if (s.size < header_size)
        throw FormatError(where + "size " + std::to_string(s.size) + " is smaller than its header");
      if (s.size > left)
        throw FormatError(where + "size " + std::to_string(s.size) + " runs past the end of the file (" +
                          std::to_string(left) + " bytes left)");
      s.body.assign(data + pos + header_size, data + pos + s.size);
      try {
        ReadSectionContents(s);
      } catch (const FormatError &e) {
        // Contents are decoded without knowing where they came from, so the file and section are
        // named here.
        throw FormatError(where + e.what());
      }
      info.sections.push_back(std::move(s));
      // Reads the size from the stored element because s has just been moved from.
      pos += info.sections.back().size;
    }
  }

  // An SMM file holds at least one PE32 image, at most one version and one depex of each kind.
  if (info.type == kFileTypeSmm || info.type == kFileTypeCombinedSmmDxe) {
    // Both SMM types lie in the range HasSections accepts, so the sections have been collected by
    // now and can simply be counted.
    auto count = [&](std::uint8_t type) {
      return std::count_if(info.sections.begin(), info.sections.end(),
                           [&](const SectionInfo &s) { return s.type == type; });
    };
    // An SMM file without an image would give the SMM core nothing to run.
    if (count(kSectionPe32) == 0) throw FormatError(label + FileTypeName(info.type) + " file has no PE32 section");
    for (std::uint8_t once : {kSectionVersion, kSectionSmmDepex, kSectionDxeDepex})
      if (count(once) > 1)
        throw FormatError(label + FileTypeName(info.type) + " file has more than one " + SectionTypeName(once) +
                          " section");
    // The SMM core reads only the SMM depex; another phase's depex belongs to another file
    // type (the DXE one only to a file the DXE core dispatches as well).
    for (std::uint8_t foreign : {kSectionDxeDepex, kSectionPeiDepex})
      if (count(foreign) > 0 && (foreign == kSectionPeiDepex || info.type == kFileTypeSmm))
        throw FormatError(label + FileTypeName(info.type) + " file has a " + SectionTypeName(foreign) + " section");
  }

  // The data sum starts after the header, whose length depends on the large-file attribute, and
  // covers section headers and padding as well as section bodies.
  const std::uint8_t *body = data + info.header_size;
  const std::size_t body_size = info.size - info.header_size;
  if (info.attributes & kFfsAttribChecksum) {
    // The stored checksum is the negated data sum, so adding it must give 0 modulo 256: data
    // summing to 0x30 needs 0xD0.
    std::uint8_t sum = static_cast<std::uint8_t>(Sum8(body, body_size) + header.file_checksum);
    if (sum != 0)
      throw FormatError(label + "data checksum wrong (data bytes and checksum " + Hex(header.file_checksum, 2) +
                        " sum to " + Hex(sum, 2) + ", expected 0)");
  } else if (header.file_checksum != kFfsFixedChecksum) {
    // Without the attribute the data isn't summed at all, and the field must hold the fixed value
    // that BuildFile writes in that case.
    throw FormatError(label + "data checksum " + Hex(header.file_checksum, 2) +
                      " with the checksum attribute clear, expected " + Hex(kFfsFixedChecksum, 2));
  }
  return info;
}

FileInfo ReadLoneFile(const Bytes &data, const std::string &name) {
  FileInfo f = ReadFile(data.data(), data.size());
  // ReadFile already throws when Size is larger than the data, so this catches bytes left over
  // after the file. In a volume such bytes are normal, which is why ReadFile itself allows them.
  if (f.size != data.size())
    throw FormatError("file " + f.name.ToString() + ": Size " + std::to_string(f.size) + " but " + name + " holds " +
                      std::to_string(data.size()) + " bytes");
  return f;
}

// Checks the volume header, then the block map, then the optional extended header, and from there
// walks the files to the free space. Each stage sets the bounds that the next one reads within, so
// their order matters. The first problem found throws, and no partial result is returned.
VolumeInfo ReadVolume(const Bytes &v) {
  VolumeInfo info;
  const std::size_t size = v.size();
  // The extra 16 bytes are the smallest possible block map: one entry and the terminator, 8 bytes
  // each.
  if (size < kFvFixedHeaderSize + 16)
    throw FormatError("volume header: only " + std::to_string(size) + " bytes, too small for a volume header");
  const auto header = Load<VolumeHeader>(v.data());
  if (header.signature != kFvSignature)
    throw FormatError("volume header: signature " + Hex(header.signature, 8) + " is not '_FVH'");
  info.header_length = header.header_length;
  // The multiple of 8 keeps block map entries whole and gives Sum16 the even size it needs; the
  // upper bound keeps the sum inside the volume.
  if (info.header_length < kFvFixedHeaderSize + 16 || info.header_length % 8 != 0 || info.header_length > size)
    throw FormatError("volume header: HeaderLength " + Hex(info.header_length) + " is not a header length in a " +
                      Hex(size) + "-byte volume");
  std::uint16_t sum = Sum16(v.data(), info.header_length);
  if (sum != 0)
    throw FormatError("volume header: checksum wrong (16-bit words sum to " + Hex(sum, 4) + ", expected 0)");

  info.file_system = Guid::FromBytes(header.file_system_guid);
  info.length = header.fv_length;
  info.attributes = header.attributes;
  info.revision = header.revision;
  if (info.revision != kFvRevision)
    throw FormatError("volume header: revision " + std::to_string(info.revision) + ", expected " +
                      std::to_string(kFvRevision));
  bool ffs3 = info.file_system == kFfs3FileSystemGuid;
  if (!ffs3 && info.file_system != kFfs2FileSystemGuid)
    throw FormatError("volume header: file system " + info.file_system.ToString() + " is neither FFS2 nor FFS3");
  // From here on length and size are equal, so the walk below can use the size of the buffer as
  // the end of the volume.
  if (info.length != size)
    throw FormatError("volume header: FvLength " + Hex(info.length) + " but the volume holds " + Hex(size) + " bytes");
  if (!std::all_of(header.zero_vector, header.zero_vector + 16, [](std::uint8_t b) { return b == 0; }))
    throw FormatError("volume header: ZeroVector is not zero");
  // A volume placed at a multiple of more than its own size (rounded up to a power of
  // two) gains nothing a file in it could ask for.
  const unsigned alignment_bits = (info.attributes & kFvbAlignmentMask) >> kFvbAlignmentShift;
  // A 0x3000-byte volume rounds up to 0x4000, so an alignment of 2^14 passes and 2^15 is refused.
  // The shift is done in 64 bits so that large exponents don't overflow an int.
  if ((std::uint64_t(1) << alignment_bits) > std::bit_ceil(info.length))
    throw FormatError("volume header: alignment 2^" + std::to_string(alignment_bits) + " bytes exceeds the " +
                      Hex(info.length) + "-byte volume itself");

  std::uint64_t covered = 0;
  std::size_t pos = kFvFixedHeaderSize;
  for (;; pos += 8) {
    // Tested before the entry is loaded, so a map without a terminator ends in an error and not in
    // a read past the header.
    if (pos + 8 > info.header_length)
      throw FormatError("volume header: block map has no terminator within HeaderLength " + Hex(info.header_length));
    const auto entry = Load<BlockMapEntry>(&v[pos]);
    const std::uint32_t blocks = entry.num_blocks, length = entry.length;
    if (blocks == 0 && length == 0) break;
    // Both fields zero is the terminator, handled above; only one of them zero describes no flash
    // at all.
    if (blocks == 0 || length == 0)
      throw FormatError("volume header: block map entry at " + Hex(pos) + " has " + std::to_string(blocks) +
                        " blocks of " + std::to_string(length) + " bytes");
    info.block_map.emplace_back(blocks, length);
    // Widened before multiplying: 0x10000 blocks of 0x10000 bytes would come out as 0 in 32 bits.
    covered += static_cast<std::uint64_t>(blocks) * length;
  }
  if (info.block_map.empty()) throw FormatError("volume header: block map is empty");
  // The terminator must be the last thing in the header. With a 56-byte fixed part and one entry,
  // it sits at 64 and HeaderLength must be 72.
  if (pos + 8 != info.header_length)
    throw FormatError("volume header: block map ends at " + Hex(pos + 8) + ", HeaderLength is " +
                      Hex(info.header_length));
  if (covered != info.length)
    throw FormatError("volume header: block map covers " + Hex(covered) + " bytes, FvLength is " + Hex(info.length));

  std::size_t start = info.header_length;
  // Offset 0 means there is no extended header, and files start right after the block map. The
  // tests rely on short-circuiting: the header is loaded only once its fixed part is known to fit.
  if (std::uint16_t ext = header.ext_header_offset; ext != 0) {
    const std::size_t ext_size = sizeof(VolumeExtHeader);
    if (ext < info.header_length || ext + ext_size > size ||
        Load<VolumeExtHeader>(&v[ext]).ext_header_size < ext_size ||
        Load<VolumeExtHeader>(&v[ext]).ext_header_size > size - ext)
      throw FormatError("volume header: extended header at " + Hex(ext) + " lies outside the volume");
    // The stored size counts the extended header's own fixed part, so adding it to ext gives the
    // first byte after it.
    start = ext + Load<VolumeExtHeader>(&v[ext]).ext_header_size;
  }

  const std::uint8_t erased = info.ErasePolarity() ? 0xFF : 0x00;
  // Maps each file name to the offset where it was first found, for the duplicate check and its
  // message.
  std::map<std::array<std::uint8_t, 16>, std::size_t> seen;
  // end is the exact end of the last file passed, while pos is that end rounded up to where the
  // next one may start. The free-space check needs the unrounded value.
  std::size_t end = start;
  for (pos = AlignUp(start, kFileAlignment); pos < size;) {
    // A header's worth of erased bytes, or too little room for a header, ends the list of files.
    // Whatever remains is still checked by the free-space loop, so data behind an erased gap is
    // reported.
    if (size - pos < kFileHeaderSize ||
        std::all_of(&v[pos], &v[pos] + kFileHeaderSize, [&](std::uint8_t b) { return b == erased; }))
      break;
    std::string where = "file at volume offset " + Hex(pos) + ": ";
    // A deleted file keeps its header (and so its size) and is passed over: it is no
    // longer part of the volume's contents.
    const auto file_header = Load<FileHeader>(&v[pos]);
    // Has to come before ReadFile, which accepts only files whose data is valid and would throw on
    // a deleted one.
    if (std::uint8_t logical = file_header.state ^ (info.ErasePolarity() ? 0xFF : 0x00);
        HighestFileStateBit(logical) == kFileDeleted && !(file_header.attributes & kFfsAttribLargeFile)) {
      const std::size_t deleted_size = Read24(file_header.size);
      // The size of a deleted file is used only to step over it, so the header sum and both bounds
      // are checked first. The lower bound makes sure the walk moves forward.
      if (static_cast<std::uint8_t>(Sum8(&v[pos], kFileHeaderSize) - file_header.file_checksum - file_header.state) !=
              0 ||
          deleted_size < kFileHeaderSize || deleted_size > size - pos)
        throw FormatError(where + "deleted file with a damaged header");
      info.deleted.push_back(pos);
      end = pos + deleted_size;
      pos = AlignUp(end, kFileAlignment);
      continue;
    }
    FileInfo file;
    try {
      file = ReadFile(&v[pos], size - pos, info.ErasePolarity());
    } catch (const FormatError &e) {
      throw FormatError(where + e.what());
    }
    file.offset = pos;
    if (!ffs3 && (file.attributes & kFfsAttribLargeFile)) throw FormatError(where + "large file in an FFS2 volume");
    // The data after the header must be aligned, not the start of the file: a file at 0x48 with a
    // 24-byte header has its data at 0x60, which suits an alignment of 16.
    if ((pos + file.header_size) % file.data_alignment != 0)
      throw FormatError(where + "data at " + Hex(pos + file.header_size) + " is not aligned to " +
                        std::to_string(file.data_alignment) + " bytes as its attributes ask");
    // Offsets are aligned relative to the volume, so they stay aligned in memory only if the
    // volume itself is placed at least as strictly. A volume of 2^3 can't hold a file asking for
    // 16 bytes, unless it has the weak alignment attribute.
    if (!(info.attributes & kFvbWeakAlignment) && file.data_alignment > (std::uint64_t(1) << alignment_bits))
      throw FormatError(where + "data alignment " + std::to_string(file.data_alignment) +
                        " bytes is more than the volume's alignment of 2^" + std::to_string(alignment_bits));
    // Pad files may share a name, so they stay out of the duplicate check.
    if (file.type != kFileTypePad) {
      auto [it, fresh] = seen.emplace(file.name.bytes, pos);
      if (!fresh) throw FormatError(where + "file " + file.name.ToString() + " already appears at " + Hex(it->second));
    }
    end = pos + file.size;
    pos = AlignUp(end, kFileAlignment);
    // The move comes last because end, pos and the checks above still read from file.
    info.files.push_back(std::move(file));
  }
  // Starts at the unrounded end, so the alignment gap after the last file must be erased too and
  // counts as free space. In a volume without files it starts right after the headers.
  for (std::size_t i = end; i < size; ++i)
    if (v[i] != erased)
      throw FormatError("free space from " + Hex(end) + ": byte " + Hex(v[i], 2) + " at " + Hex(i) +
                        " is not erased (" + Hex(erased, 2) + ")");
  info.free_offset = end;
  info.free_size = size - end;
  return info;
}

}  // namespace vantrel::package
