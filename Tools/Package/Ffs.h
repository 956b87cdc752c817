// Firmware files (FFS), their sections and firmware volumes: the writer (FfsWriter.cpp),
// the checking reader (FfsReader.cpp) and the names and listings (FfsNames.cpp).
#pragma once

#include "Depex.h"
#include "FfsLayout.h"
#include "PackageBytes.h"
#include "PackageGuid.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::package {

// Names for messages and listings; "unknown" for values without one.
std::string FileTypeName(std::uint8_t type);
std::string SectionTypeName(std::uint8_t type);
// The highest of the six file state bits set in a logical state (0 if none), and its name.
std::uint8_t HighestFileStateBit(std::uint8_t logical_state);
std::string FileStateName(std::uint8_t logical_state);
std::string PeMachineName(std::uint16_t machine);

// ---- writer ----

struct FileContents {
  Guid name;
  std::uint8_t type = kFileTypeSmm;
  Bytes depex;  // body of the SMM depex section; none when empty
  Bytes image;  // PE32+ image
  std::string user_interface_name;
  std::uint16_t build_number = 0;
  std::string version;
  bool data_checksum = true;  // FFS_ATTRIB_CHECKSUM: real data sum, else the fixed value
};

// An FFS file, in the state a volume erasing to 0xFF holds a valid file. Throws FormatError if
// it would not fit a 24-bit size.
Bytes BuildFile(const FileContents &contents);

// A volume with the FFS2 file system, erase polarity 1 and one block-map entry, holding
// `file` right after its header and erased bytes up to a whole number of blocks.
Bytes BuildVolume(const Bytes &file, std::uint32_t block_size = 4096);

// ---- reader ----

struct PeInfo {
  std::uint16_t machine = 0;
  std::uint16_t magic = 0;  // 0x10B PE32, 0x20B PE32+
  std::uint16_t subsystem = 0;
};

struct SectionInfo {
  std::size_t offset = 0;  // from the file start
  std::uint32_t size = 0;  // whole section
  std::uint8_t type = 0;
  Bytes body;  // bytes after the section header
  std::optional<DepexExpression> depex;
  std::optional<PeInfo> pe;
  std::string text;  // user-interface name or version string, as UTF-8
  std::uint16_t build_number = 0;
};

struct FileInfo {
  std::size_t offset = 0;  // in the volume; 0 for a file on its own
  Guid name;
  std::uint8_t type = 0;
  std::uint8_t attributes = 0;
  std::uint8_t state = 0;  // logical state bits
  std::size_t size = 0;
  std::size_t header_size = 0;
  std::size_t data_alignment = 1;
  std::vector<SectionInfo> sections;

  // The first section of `type`, or null.
  const SectionInfo *Find(std::uint8_t type) const;
};

struct VolumeInfo {
  Guid file_system;
  std::uint64_t length = 0;
  std::uint32_t attributes = 0;
  std::uint16_t header_length = 0;
  std::uint8_t revision = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> block_map;  // {NumBlocks, Length}
  std::vector<FileInfo> files;
  std::vector<std::size_t> deleted;  // offsets of deleted files, passed over
  std::size_t free_offset = 0;
  std::size_t free_size = 0;

  bool ErasePolarity() const { return attributes & kFvbErasePolarity; }
};

// Checks one file at data[0..size): header checksum, size, state, every section's size,
// placement and contents, the data checksum, and the file type's section rules. `erase_polarity`
// is the volume's (a file on its own is taken as written for a 0xFF-erased volume). Throws
// FormatError naming what is wrong.
FileInfo ReadFile(const std::uint8_t *data, std::size_t size, bool erase_polarity = true);

// Checks a file on its own (a .ffs): ReadFile, and its Size must be the whole of `data`.
FileInfo ReadLoneFile(const Bytes &data, const std::string &name);

// Checks a whole volume: header fields, checksum, block map, every file and the free space.
VolumeInfo ReadVolume(const Bytes &volume);

// Human-readable listings, one line per item.
std::string Describe(const FileInfo &file, const std::string &indent = "");
std::string Describe(const VolumeInfo &volume);

}  // namespace vantrel::package
