/*
 * Builds and checks UEFI firmware files and the volumes that hold them, as flat buffers with
 * fields at fixed offsets. BuildFile lays sections behind a file header and BuildVolume puts a
 * finished file behind a volume header, each storing a checksum once the bytes it covers are
 * final. ReadVolume checks the volume header, then walks the files and passes each live one to
 * ReadFile, which splits it into sections and decodes them. The first broken rule throws
 * FormatError, so the Describe functions report checksums as ok without summing again.
 */
#include "Ffs.h"

#include <algorithm>
#include <bit>
#include <map>
#include <sstream>

namespace package {

namespace {

// Highest set bit among the six defined state bits, 0 if none.
std::uint8_t HighestStateBit(std::uint8_t logical) {
  // A file's state bits are set one after another and the earlier ones stay set, so the highest
  // one tells the present state. A finished file has the construction, header-valid and data-valid
  // bits and yields kFileDataValid.
  for (std::uint8_t bit = kFileHeaderInvalid; bit != 0; bit >>= 1)
    if (logical & bit) return bit;
  return 0;
}

// Takes the single bit HighestStateBit returns, not a whole state byte. Its 0 for a byte without
// state bits reaches the last line.
const char *StateName(std::uint8_t bit) {
  switch (bit) {
    case kFileHeaderConstruction: return "header under construction";
    case kFileHeaderValid: return "header valid, data not valid";
    case kFileDataValid: return "valid";
    case kFileMarkedForUpdate: return "marked for update";
    case kFileDeleted: return "deleted";
    case kFileHeaderInvalid: return "header invalid";
  }
  return "no state bits set";
}

// Turns the alignment field of a file's attributes into a number of bytes. The steps are uneven,
// hence a table and not a shift: index 0 to 7 covers 1 byte to 64 KiB, 8 to 15 covers 128 KiB to
// 16 MiB.
std::size_t DataAlignment(std::uint8_t attributes) {
  static const std::size_t table[16] = {1,          16,         128,        512,       1024,     4096,
                                        32768,      65536,      128 * 1024, 256 * 1024, 512 * 1024, 1024 * 1024,
                                        2048 * 1024, 4096 * 1024, 8192 * 1024, 16384 * 1024};
  // The field is split: three adjacent bits move down to bits 0 to 2 of the index, and a separate
  // bit moves up to bit 3. Attributes 0x18 give index 3, which is 512 bytes; 0x02 gives index 8,
  // which is 128 KiB.
  return table[((attributes & kFfsAttribDataAlignment) >> 3) | ((attributes & kFfsAttribDataAlignment2) << 2)];
}

// ReadFile walks sections only in these types. A raw file (0x01), a pad file and the OEM and debug
// ranges may hold bytes of any form.
bool HasSections(std::uint8_t fileType) { return fileType >= 0x02 && fileType <= 0x0F; }

// The type numbers form two runs, with the PEI and SMM depex types tested apart. A type that
// passes here but has no case in ReadSectionContents keeps just its raw body.
bool KnownSectionType(std::uint8_t type) {
  return (type >= kSectionCompression && type <= kSectionDisposable) || (type >= kSectionPe32 && type <= kSectionRaw) ||
         type == kSectionPeiDepex || type == kSectionSmmDepex;
}

// Each character becomes two bytes, low byte first, and a two-byte NUL ends the string: "AB" gives
// 41 00 42 00 00 00. Refusing all but printable ASCII is what lets the high byte be 0 throughout.
Bytes ToUcs2(const std::string &text) {
  Bytes out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) throw FormatError("text '" + text + "' must be printable ASCII");
    out.push_back(u);
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// UCS-2 string that must end with its NUL at the end of `size` bytes; returned as UTF-8.
std::string FromUcs2(const std::uint8_t *p, std::size_t size, const std::string &what) {
  // This test comes first because the next line reads the last two bytes. The shortest string
  // accepted is the NUL alone, which gives an empty text.
  if (size < 2 || size % 2 != 0) throw FormatError(what + " has " + std::to_string(size) + " bytes, not a UCS-2 string");
  if (Read16(p + size - 2) != 0) throw FormatError(what + " is not NUL-terminated");
  std::string out;
  // The first NUL ends the text, even when it stands before the final one.
  for (std::size_t i = 0; i < size - 2 && Read16(p + i) != 0; i += 2) {
    std::uint16_t c = Read16(p + i);
    // Values below 0x80 take one UTF-8 byte, below 0x800 two and the rest three: 0x00E9 becomes C3
    // A9 and 0x20AC becomes E2 82 AC.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

PeInfo ReadPe(const Bytes &body) {
  if (body.size() < 0x40 || body[0] != 'M' || body[1] != 'Z') throw FormatError("PE32 body has no DOS header ('MZ')");
  // The DOS header keeps the offset of the PE signature at 0x3C; the 0x40-byte minimum above
  // covers this read. The offset is compared with the body's size before it is subtracted, so the
  // difference cannot wrap.
  std::uint32_t pe = Read32(body.data() + 0x3C);
  // Signature, COFF header, then the optional header up to and including Subsystem.
  if (pe > body.size() || body.size() - pe < 4 + 20 + 70)
    throw FormatError("PE32 body: PE header offset " + Hex(pe) + " leaves no room for the headers");
  const std::uint8_t *h = body.data() + pe;
  if (h[0] != 'P' || h[1] != 'E' || h[2] != 0 || h[3] != 0) throw FormatError("PE32 body has no PE signature");
  PeInfo info;
  info.machine = Read16(h + 4);
  info.magic = Read16(h + 24);
  // The optional header starts 24 bytes after the signature's start, and Subsystem lies 68 bytes
  // into it for PE32 and PE32+ alike, so it can be read before the magic is judged. It ends at
  // byte 94, the 4 + 20 + 70 asked for above.
  info.subsystem = Read16(h + 24 + 68);
  if (info.magic != 0x10B && info.magic != 0x20B)
    throw FormatError("PE32 body: optional header magic " + Hex(info.magic, 4) + " is neither PE32 nor PE32+");
  return info;
}

// Fills the fields that belong to the section's type and leaves the others as they were. type and
// body must be set before the call. The errors thrown here do not say where the section is;
// ReadFile adds that.
void ReadSectionContents(SectionInfo &s) {
  const std::uint8_t *p = s.body.data();
  std::size_t n = s.body.size();
  switch (s.type) {
    case kSectionPe32:
      s.pe = ReadPe(s.body);
      break;
    case kSectionDxeDepex:
    case kSectionPeiDepex:
    case kSectionSmmDepex:
      s.depex = DecodeDepex(p, n);
      break;
    case kSectionUserInterface:
      s.text = FromUcs2(p, n, "user-interface name");
      break;
    case kSectionVersion:
      // A two-byte build number stands before the string. A body of just those two bytes passes
      // this test but fails in FromUcs2, which wants at least the NUL.
      if (n < 2) throw FormatError("version section has no build number");
      s.buildNumber = Read16(p);
      s.text = FromUcs2(p + 2, n - 2, "version string");
      break;
    default:
      break;
  }
}

// Needs only offset and type, so ReadFile can use it before the section's size has been checked.
std::string SectionLabel(const SectionInfo &s) {
  return "section at file offset " + Hex(s.offset) + " (" + SectionTypeName(s.type) + ")";
}

std::string PeMachineName(std::uint16_t machine) {
  switch (machine) {
    case 0x8664: return "x64";
    case 0x014C: return "IA32";
    case 0xAA64: return "AArch64";
  }
  return Hex(machine, 4);
}

}  // namespace

std::string FileTypeName(std::uint8_t type) {
  // Indexed by the type itself, so the order must follow the numbers 0x00 to 0x0F.
  static const char *names[] = {"ALL",  "RAW",  "FREEFORM", "SECURITY_CORE", "PEI_CORE", "DXE_CORE",
                                "PEIM", "DRIVER", "COMBINED_PEIM_DRIVER", "APPLICATION", "SMM",
                                "FIRMWARE_VOLUME_IMAGE", "COMBINED_SMM_DXE", "SMM_CORE", "MM_STANDALONE",
                                "MM_CORE_STANDALONE"};
  std::string hex = Hex(type, 2);
  if (type < 16) return std::string(names[type]) + " " + hex;
  if (type == kFileTypePad) return "FFS_PAD " + hex;
  if (type >= 0xC0 && type <= 0xDF) return "OEM " + hex;
  if (type >= 0xE0 && type <= 0xEF) return "DEBUG " + hex;
  return "unknown " + hex;
}

std::string SectionTypeName(std::uint8_t type) {
  // A type without a case stays "unknown" and is told by its number, so that a message refusing it
  // can still name it.
  const char *name = "unknown";
  switch (type) {
    case kSectionCompression: name = "COMPRESSION"; break;
    case kSectionGuidDefined: name = "GUID_DEFINED"; break;
    case kSectionDisposable: name = "DISPOSABLE"; break;
    case kSectionPe32: name = "PE32"; break;
    case kSectionPic: name = "PIC"; break;
    case kSectionTe: name = "TE"; break;
    case kSectionDxeDepex: name = "DXE_DEPEX"; break;
    case kSectionVersion: name = "VERSION"; break;
    case kSectionUserInterface: name = "USER_INTERFACE"; break;
    case kSectionCompatibility16: name = "COMPATIBILITY16"; break;
    case kSectionFirmwareVolumeImage: name = "FIRMWARE_VOLUME_IMAGE"; break;
    case kSectionFreeformSubtypeGuid: name = "FREEFORM_SUBTYPE_GUID"; break;
    case kSectionRaw: name = "RAW"; break;
    case kSectionPeiDepex: name = "PEI_DEPEX"; break;
    case kSectionSmmDepex: name = "SMM_DEPEX"; break;
  }
  return std::string(name) + " " + Hex(type, 2);
}

// Adds bytes modulo 256. The writer stores the negated sum, so that a range together with its
// checksum adds up to 0: bytes summing to 0x3A get the checksum 0xC6.
std::uint8_t Sum8(const std::uint8_t *data, std::size_t size) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum = static_cast<std::uint8_t>(sum + data[i]);
  return sum;
}

// Adds 16-bit words modulo 65536. An odd last byte would be left out, so the length should be
// even; ReadVolume has made sure of a multiple of 8 before it calls this.
std::uint16_t Sum16(const std::uint8_t *data, std::size_t size) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum = static_cast<std::uint16_t>(sum + Read16(data + i));
  return sum;
}

// Returns the first match in file order, although a file may hold several PE32 sections. The
// pointer leads into sections and is void once that vector changes or goes away.
const SectionInfo *FileInfo::Find(std::uint8_t sectionType) const {
  for (const SectionInfo &s : sections)
    if (s.type == sectionType) return &s;
  return nullptr;
}

// ---- writer ----

Bytes BuildFile(const FileContents &c) {
  // The header stays zero until the sections stand behind it, since its size and checksums depend
  // on them.
  Bytes f(kFileHeaderSize, 0);
  // Appends one section. Its size counts header and body but not the padding before it: a 5-byte
  // body makes a 9-byte section, and the next one starts 3 zero bytes later, at a multiple of 4.
  auto add = [&](std::uint8_t type, const Bytes &body) {
    f.resize(AlignUp(f.size(), kSectionAlignment), 0);
    std::size_t size = kSectionHeaderSize + body.size();
    // Reaching the limit is refused as well as passing it, because ReadFile takes a section size
    // of 0xFFFFFF as the mark of an extended header.
    if (size >= kMaxFileSize) throw FormatError(SectionTypeName(type) + " section of " + std::to_string(size) +
                                                " bytes does not fit a 24-bit size");
    std::size_t at = f.size();
    f.resize(at + kSectionHeaderSize);
    // The address is taken after the resize, which may have moved the buffer.
    Write24(&f[at], static_cast<std::uint32_t>(size));
    f[at + 3] = type;
    f.insert(f.end(), body.begin(), body.end());
  };
  // Empty optional parts get no section at all, while the PE32 section is written in any case. The
  // depex is copied as it is and must already be encoded.
  if (!c.depex.empty()) add(kSectionSmmDepex, c.depex);
  add(kSectionPe32, c.image);
  if (!c.userInterfaceName.empty()) add(kSectionUserInterface, ToUcs2(c.userInterfaceName));
  if (!c.version.empty()) {
    Bytes body(2);
    Write16(body.data(), c.buildNumber);
    Bytes text = ToUcs2(c.version);
    body.insert(body.end(), text.begin(), text.end());
    add(kSectionVersion, body);
  }
  if (f.size() > kMaxFileSize)
    throw FormatError("file of " + std::to_string(f.size()) + " bytes does not fit a 24-bit size");

  std::copy(c.name.bytes.begin(), c.name.bytes.end(), f.begin());
  f[0x12] = c.type;
  // With no other attribute set, a reader expects the short header and no special alignment of the
  // data.
  f[0x13] = c.dataChecksum ? kFfsAttribChecksum : 0;
  Write24(&f[0x14], static_cast<std::uint32_t>(f.size()));
  // The header sum counts the file checksum and the state as zero; both are still zero here.
  f[0x10] = static_cast<std::uint8_t>(-Sum8(f.data(), kFileHeaderSize));
  // Runs over everything behind the header, padding between sections included. Without the
  // checksum attribute the byte has one fixed value, and ReadFile accepts no other.
  f[0x11] = c.dataChecksum ? static_cast<std::uint8_t>(-Sum8(f.data() + kFileHeaderSize, f.size() - kFileHeaderSize))
                           : kFfsFixedChecksum;
  // State bits are stored inverted, as flash that erases to 1 holds them, so the file belongs in a
  // volume with erase polarity 1. This line must stay behind the header sum, which counts the
  // state byte as zero.
  f[0x17] = static_cast<std::uint8_t>(~(kFileHeaderConstruction | kFileHeaderValid | kFileDataValid));
  return f;
}

// Wraps one file in a volume of whole blocks. With 4096-byte blocks, a 72-byte header and a
// 10000-byte file need 10072 bytes, rounded up to 12288 or three blocks. blockSize must not be
// zero, as the length is divided by it. The file is copied without being checked.
Bytes BuildVolume(const Bytes &file, std::uint32_t blockSize) {
  const std::size_t headerLength = kFvFixedHeaderSize + 2 * 8;  // one block-map entry + terminator
  const std::size_t fileOffset = AlignUp(headerLength, kFileAlignment);
  const std::size_t length = AlignUp(fileOffset + file.size(), blockSize);
  // Bytes that nothing below overwrites stay 0xFF, the erased state ReadVolume demands of free
  // space.
  Bytes v(length, 0xFF);
  // Clearing the header gives the fields not set below their zero: the ZeroVector, the extended
  // header offset and the block-map terminator.
  std::fill(v.begin(), v.begin() + headerLength, 0);
  std::copy(kFfs2FileSystemGuid.bytes.begin(), kFfs2FileSystemGuid.bytes.end(), v.begin() + 0x10);
  Write64(&v[0x20], length);
  Write32(&v[0x28], kFvSignature);
  // Readable and memory-mapped flash that erases to 1; files need 8-byte alignment.
  Write32(&v[0x2C], kFvbReadEnabledCap | kFvbReadStatus | kFvbStickyWrite | kFvbMemoryMapped | kFvbErasePolarity |
                        3u << kFvbAlignmentShift);
  Write16(&v[0x30], static_cast<std::uint16_t>(headerLength));
  v[0x37] = kFvRevision;
  // length is a multiple of blockSize, so this single entry covers the volume exactly, as
  // ReadVolume requires.
  Write32(&v[0x38], static_cast<std::uint32_t>(length / blockSize));
  Write32(&v[0x3C], blockSize);
  // The sum must follow the other header writes, with its own field still zero. A header field set
  // after this line would break the checksum.
  Write16(&v[0x32], static_cast<std::uint16_t>(-Sum16(v.data(), headerLength)));
  std::copy(file.begin(), file.end(), v.begin() + fileOffset);
  return v;
}

// ---- reader ----

FileInfo ReadFile(const std::uint8_t *data, std::size_t size, bool erasePolarity) {
  FileInfo info;
  if (size < kFileHeaderSize)
    throw FormatError("file header: only " + std::to_string(size) + " bytes, a file header needs " +
                      std::to_string(kFileHeaderSize));
  info.attributes = data[0x13];
  // The attribute decides how long the header is, so it is read before the checksum that has to
  // cover the whole header.
  info.headerSize = (info.attributes & kFfsAttribLargeFile) ? kFileHeader2Size : kFileHeaderSize;
  if (size < info.headerSize)
    throw FormatError("file header: only " + std::to_string(size) + " bytes, a large-file header needs " +
                      std::to_string(kFileHeader2Size));
  // The file checksum and the state byte count as zero in the header sum, so they are taken off
  // again. The state can then change during a file's life without a new header checksum.
  std::uint8_t headerSum = static_cast<std::uint8_t>(Sum8(data, info.headerSize) - data[0x11] - data[0x17]);
  if (headerSum != 0)
    throw FormatError("file header: checksum wrong (header bytes sum to " + Hex(headerSum, 2) + ", expected 0)");

  info.name = Guid::FromBytes(data);
  info.type = data[0x12];
  const std::string label = "file " + info.name.ToString() + ": ";
  info.size = (info.attributes & kFfsAttribLargeFile) ? Read64(data + 0x18) : Read24(data + 0x14);
  if (info.size < info.headerSize)
    throw FormatError(label + "Size " + std::to_string(info.size) + " is smaller than its header");
  // size is what the buffer holds from data on, not the length of the file. After this test
  // info.size lies between the header size and size, and the section walk and the data checksum
  // take their bounds from that.
  if (info.size > size)
    throw FormatError(label + "Size " + std::to_string(info.size) + " runs past the end (" + std::to_string(size) +
                      " bytes available)");

  // Brings the state byte into the form where a set bit is 1, whatever the flash erases to. With
  // polarity 1, a stored 0xF8 becomes 0x07, whose highest bit is kFileDataValid.
  info.state = static_cast<std::uint8_t>(data[0x17] ^ (erasePolarity ? 0xFF : 0x00));
  std::uint8_t state = HighestStateBit(info.state);
  if (state != kFileDataValid)
    throw FormatError(label + "state byte " + Hex(data[0x17], 2) + " means " + StateName(state) +
                      ", not a valid file");
  if (info.type == 0x00) throw FormatError(label + "type 0x00 is only a search wildcard");
  if (info.type > kFileTypePad) throw FormatError(label + "reserved file type " + Hex(info.type, 2));
  if (info.type > 0x0F && info.type < 0xC0) throw FormatError(label + "undefined file type " + Hex(info.type, 2));
  // A pad file's name is free (often all 0x00 or all 0xFF); any other file is found by it.
  if (info.type != kFileTypePad) {
    if (std::all_of(data, data + 16, [](std::uint8_t b) { return b == 0x00; }))
      throw FormatError(label + "the zero GUID is not a file name");
    if (std::all_of(data, data + 16, [](std::uint8_t b) { return b == 0xFF; }))
      throw FormatError(label + "the all-ones GUID is not a file name (it reads as erased flash)");
  }
  info.dataAlignment = DataAlignment(info.attributes);

  // Sections and the type's rules first, so a damaged section header is named as such; the
  // data checksum below covers the sections too.
  if (HasSections(info.type)) {
    // pos counts from the start of the file. Alignment comes before the end test, so a few bytes
    // of padding behind the last section are not taken for a section header. Each accepted size
    // covers at least a header, so pos grows every round and the walk ends.
    for (std::size_t pos = info.headerSize;;) {
      pos = AlignUp(pos, kSectionAlignment);
      if (pos >= info.size) break;
      SectionInfo s;
      s.offset = pos;
      std::size_t left = info.size - pos;
      std::string where = label + "section at file offset " + Hex(pos) + ": ";
      if (left < kSectionHeaderSize)
        throw FormatError(where + "only " + std::to_string(left) + " bytes left for a section header");
      s.type = data[pos + 3];
      std::size_t headerSize = kSectionHeaderSize;
      s.size = Read24(data + pos);
      // All ones in the 24-bit size mean that the real size follows as 32 bits behind the type
      // byte, which makes the header longer.
      if (s.size == 0xFFFFFF) {
        headerSize = kSectionHeader2Size;
        if (left < headerSize)
          throw FormatError(where + "only " + std::to_string(left) + " bytes left for an extended section header");
        s.size = Read32(data + pos + 4);
      }
      where = label + SectionLabel(s) + ": ";
      if (!KnownSectionType(s.type)) throw FormatError(where + "unknown section type");
      // The size includes the header; a smaller one would make the body's range below run
      // backwards.
      if (s.size < headerSize)
        throw FormatError(where + "size " + std::to_string(s.size) + " is smaller than its header");
      if (s.size > left)
        throw FormatError(where + "size " + std::to_string(s.size) + " runs past the end of the file (" +
                          std::to_string(left) + " bytes left)");
      // The body is a copy, so the result does not depend on the caller's buffer.
      s.body.assign(data + pos + headerSize, data + pos + s.size);
      try {
        ReadSectionContents(s);
      } catch (const FormatError &e) {
        throw FormatError(where + e.what());
      }
      info.sections.push_back(std::move(s));
      // s has been moved away, so the size is taken from the stored section.
      pos += info.sections.back().size;
    }
  }

  // An SMM file holds at least one PE32 image, at most one version and one depex of each kind.
  if (info.type == kFileTypeSmm || info.type == kFileTypeCombinedSmmDxe) {
    auto count = [&](std::uint8_t type) {
      return std::count_if(info.sections.begin(), info.sections.end(), [&](const SectionInfo &s) { return s.type == type; });
    };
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

  const std::uint8_t *body = data + info.headerSize;
  const std::size_t bodySize = info.size - info.headerSize;
  if (info.attributes & kFfsAttribChecksum) {
    // The stored byte is the negated sum of the data, so both together give 0 modulo 256. Padding
    // between sections is covered too.
    std::uint8_t sum = static_cast<std::uint8_t>(Sum8(body, bodySize) + data[0x11]);
    if (sum != 0)
      throw FormatError(label + "data checksum wrong (data bytes and checksum " + Hex(data[0x11], 2) + " sum to " +
                        Hex(sum, 2) + ", expected 0)");
  } else if (data[0x11] != kFfsFixedChecksum) {
    throw FormatError(label + "data checksum " + Hex(data[0x11], 2) + " with the checksum attribute clear, expected " +
                      Hex(kFfsFixedChecksum, 2));
  }
  return info;
}

VolumeInfo ReadVolume(const Bytes &v) {
  VolumeInfo info;
  const std::size_t size = v.size();
  // Room for the fixed header and the smallest block map, one entry and the terminator of 8 bytes
  // each. The reads at fixed offsets below rely on it.
  if (size < kFvFixedHeaderSize + 16)
    throw FormatError("volume header: only " + std::to_string(size) + " bytes, too small for a volume header");
  if (Read32(&v[0x28]) != kFvSignature)
    throw FormatError("volume header: signature " + Hex(Read32(&v[0x28]), 8) + " is not '_FVH'");
  info.headerLength = Read16(&v[0x30]);
  // The block map consists of 8-byte entries, hence the multiple of 8. The upper bound keeps the
  // checksum and the block-map walk inside the buffer.
  if (info.headerLength < kFvFixedHeaderSize + 16 || info.headerLength % 8 != 0 || info.headerLength > size)
    throw FormatError("volume header: HeaderLength " + Hex(info.headerLength) + " is not a header length in a " +
                      Hex(size) + "-byte volume");
  // The stored checksum lies within the range, so an intact header sums to 0.
  std::uint16_t sum = Sum16(v.data(), info.headerLength);
  if (sum != 0)
    throw FormatError("volume header: checksum wrong (16-bit words sum to " + Hex(sum, 4) + ", expected 0)");

  info.fileSystem = Guid::FromBytes(&v[0x10]);
  info.length = Read64(&v[0x20]);
  info.attributes = Read32(&v[0x2C]);
  info.revision = v[0x37];
  if (info.revision != kFvRevision)
    throw FormatError("volume header: revision " + std::to_string(info.revision) + ", expected " +
                      std::to_string(kFvRevision));
  bool ffs3 = info.fileSystem == kFfs3FileSystemGuid;
  if (!ffs3 && info.fileSystem != kFfs2FileSystemGuid)
    throw FormatError("volume header: file system " + info.fileSystem.ToString() + " is neither FFS2 nor FFS3");
  // The buffer must hold exactly one volume: bytes behind it are refused just as missing ones are.
  if (info.length != size)
    throw FormatError("volume header: FvLength " + Hex(info.length) + " but the volume holds " + Hex(size) + " bytes");
  if (!std::all_of(&v[0], &v[16], [](std::uint8_t b) { return b == 0; }))
    throw FormatError("volume header: ZeroVector is not zero");
  // A volume placed at a multiple of more than its own size (rounded up to a power of
  // two) gains nothing a file in it could ask for.
  const unsigned alignmentBits = (info.attributes & kFvbAlignmentMask) >> kFvbAlignmentShift;
  // A 12288-byte volume rounds up to 16384, so an alignment of 2^14 passes and 2^15 is refused.
  if ((std::uint64_t(1) << alignmentBits) > std::bit_ceil(info.length))
    throw FormatError("volume header: alignment 2^" + std::to_string(alignmentBits) + " bytes exceeds the " +
                      Hex(info.length) + "-byte volume itself");

  std::uint64_t covered = 0;
  std::size_t pos = kFvFixedHeaderSize;
  // Adds up the runs of blocks until an entry of two zeros. An entry with just one zero is neither
  // a run nor the terminator and is refused.
  for (;; pos += 8) {
    if (pos + 8 > info.headerLength)
      throw FormatError("volume header: block map has no terminator within HeaderLength " + Hex(info.headerLength));
    std::uint32_t blocks = Read32(&v[pos]), length = Read32(&v[pos + 4]);
    if (blocks == 0 && length == 0) break;
    if (blocks == 0 || length == 0)
      throw FormatError("volume header: block map entry at " + Hex(pos) + " has " + std::to_string(blocks) +
                        " blocks of " + std::to_string(length) + " bytes");
    info.blockMap.emplace_back(blocks, length);
    // The cast makes the product 64 bits wide; 65536 blocks of 65536 bytes would come out as 0 in
    // 32 bits.
    covered += static_cast<std::uint64_t>(blocks) * length;
  }
  if (info.blockMap.empty()) throw FormatError("volume header: block map is empty");
  // pos stands at the terminator here, which must be the last thing in the header.
  if (pos + 8 != info.headerLength)
    throw FormatError("volume header: block map ends at " + Hex(pos + 8) + ", HeaderLength is " +
                      Hex(info.headerLength));
  if (covered != info.length)
    throw FormatError("volume header: block map covers " + Hex(covered) + " bytes, FvLength is " + Hex(info.length));

  std::size_t start = info.headerLength;
  if (std::uint16_t ext = Read16(&v[0x34]); ext != 0) {
    // The extended header is a 16-byte GUID and a 32-bit size, so 20 bytes at least. The
    // conditions run from left to right: ext + 20 is known to fit before the size field is read.
    if (ext < info.headerLength || ext + 20u > size || Read32(&v[ext + 16]) < 20 ||
        Read32(&v[ext + 16]) > size - ext)
      throw FormatError("volume header: extended header at " + Hex(ext) + " lies outside the volume");
    start = ext + Read32(&v[ext + 16]);
  }

  const std::uint8_t erased = info.ErasePolarity() ? 0xFF : 0x00;
  // Maps each name to the offset where it was first seen, which the message about a duplicate
  // gives.
  std::map<std::array<std::uint8_t, 16>, std::size_t> seen;
  // The end of the last file without alignment padding; it stays at start when the volume holds no
  // files.
  std::size_t end = start;
  // Nothing counts the files. The list ends where less than a file header is left, or where the
  // next header's worth of bytes is all erased.
  for (pos = AlignUp(start, kFileAlignment); pos < size;) {
    if (size - pos < kFileHeaderSize ||
        std::all_of(&v[pos], &v[pos] + kFileHeaderSize, [&](std::uint8_t b) { return b == erased; }))
      break;
    std::string where = "file at volume offset " + Hex(pos) + ": ";
    // A deleted file keeps its header (and so its size) and is passed over: it is no
    // longer part of the volume's contents.
    if (std::uint8_t logical = v[pos + 0x17] ^ (info.ErasePolarity() ? 0xFF : 0x00);
        HighestStateBit(logical) == kFileDeleted && !(v[pos + 0x13] & kFfsAttribLargeFile)) {
      const std::size_t deletedSize = Read24(&v[pos + 0x14]);
      // The size leads to the next file, so the header sum and the bounds must hold even for a
      // deleted one. Its contents are not looked at.
      if (static_cast<std::uint8_t>(Sum8(&v[pos], kFileHeaderSize) - v[pos + 0x11] - v[pos + 0x17]) != 0 ||
          deletedSize < kFileHeaderSize || deletedSize > size - pos)
        throw FormatError(where + "deleted file with a damaged header");
      info.deleted.push_back(pos);
      end = pos + deletedSize;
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
    if (!ffs3 && (file.attributes & kFfsAttribLargeFile))
      throw FormatError(where + "large file in an FFS2 volume");
    // Alignment is asked of the data, not of the header. A file at 0x48 with a 24-byte header has
    // its data at 0x60, which suits 16 bytes but not 128.
    if ((pos + file.headerSize) % file.dataAlignment != 0)
      throw FormatError(where + "data at " + Hex(pos + file.headerSize) + " is not aligned to " +
                        std::to_string(file.dataAlignment) + " bytes as its attributes ask");
    // An offset in the volume is only as well aligned in memory as the volume's own start. A
    // volume aligned to 2^3 therefore cannot hold a file that asks for 16 bytes, unless it
    // declares weak alignment.
    if (!(info.attributes & kFvbWeakAlignment) && file.dataAlignment > (std::uint64_t(1) << alignmentBits))
      throw FormatError(where + "data alignment " + std::to_string(file.dataAlignment) +
                        " bytes is more than the volume's alignment of 2^" + std::to_string(alignmentBits));
    // Pad files merely fill gaps, so several may share a name.
    if (file.type != kFileTypePad) {
      auto [it, fresh] = seen.emplace(file.name.bytes, pos);
      if (!fresh)
        throw FormatError(where + "file " + file.name.ToString() + " already appears at " + Hex(it->second));
    }
    // Both positions are worked out before the next line but one moves file away.
    end = pos + file.size;
    pos = AlignUp(end, kFileAlignment);
    info.files.push_back(std::move(file));
  }
  // Starts at end and not at pos, so the padding behind the last file must be erased too. Data
  // beyond the erased stretch that stopped the walk is also found here.
  for (std::size_t i = end; i < size; ++i)
    if (v[i] != erased)
      throw FormatError("free space from " + Hex(end) + ": byte " + Hex(v[i], 2) + " at " + Hex(i) +
                        " is not erased (" + Hex(erased, 2) + ")");
  info.freeOffset = end;
  info.freeSize = size - end;
  return info;
}

std::string Describe(const FileInfo &f, const std::string &indent) {
  std::ostringstream out;
  out << indent << "file " << f.name.ToString() << ", type " << FileTypeName(f.type) << ", " << f.size
      << " bytes, attributes " << Hex(f.attributes, 2) << ", state " << StateName(HighestStateBit(f.state))
      << ", header checksum ok, data checksum "
      << ((f.attributes & kFfsAttribChecksum) ? "ok" : "fixed " + Hex(kFfsFixedChecksum, 2)) << "\n";
  for (const SectionInfo &s : f.sections) {
    out << indent << "  section " << SectionTypeName(s.type) << " at " << Hex(s.offset) << ", " << s.size << " bytes";
    if (s.depex) out << ": " << DepexToWords(*s.depex);
    if (s.pe)
      out << ": " << (s.pe->magic == 0x20B ? "PE32+" : "PE32") << " image, " << s.body.size() << " bytes, machine "
          << PeMachineName(s.pe->machine) << ", subsystem " << s.pe->subsystem;
    // Text and build number are chosen by section type, because an empty text is a valid value and
    // could not show whether the field was filled. depex and pe can tell that themselves.
    if (s.type == kSectionUserInterface) out << ": \"" << s.text << "\"";
    if (s.type == kSectionVersion) out << ": build " << s.buildNumber << ", \"" << s.text << "\"";
    out << "\n";
  }
  return out.str();
}

std::string Describe(const VolumeInfo &v) {
  std::ostringstream out;
  out << "volume " << v.length << " bytes, file system "
      << (v.fileSystem == kFfs3FileSystemGuid ? "FFS3 " : "FFS2 ") << v.fileSystem.ToString() << ", revision "
      << int(v.revision) << ", attributes " << Hex(v.attributes, 8) << " (erase polarity " << (v.ErasePolarity() ? 1 : 0)
      << "), header " << v.headerLength << " bytes, checksum ok\n";
  for (auto [blocks, length] : v.blockMap) out << "  block map: " << blocks << " x " << length << " bytes\n";
  for (std::size_t at : v.deleted) out << "  at " << Hex(at) << ": deleted file, skipped\n";
  // The volume offset is printed here, since the other Describe gives offsets within the file
  // only.
  for (const FileInfo &f : v.files) {
    out << "  at " << Hex(f.offset) << ":\n" << Describe(f, "  ");
  }
  out << "  free space " << v.freeSize << " bytes from " << Hex(v.freeOffset) << ", erased\n";
  return out.str();
}

}  // namespace package
