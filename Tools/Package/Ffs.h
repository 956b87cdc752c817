// Firmware files (FFS), their sections and firmware volumes: writer and checking reader.
#pragma once

#include "PackageBytes.h"
#include "Depex.h"
#include "PackageGuid.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace package {

// ---- layout constants ----

inline constexpr Guid kFfs2FileSystemGuid =
    Guid::FromFields(0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3});
inline constexpr Guid kFfs3FileSystemGuid =
    Guid::FromFields(0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A});

inline constexpr std::uint32_t kFvSignature = 0x4856465F;  // "_FVH"
inline constexpr std::size_t kFvFixedHeaderSize = 0x38;    // header up to the block map
inline constexpr std::uint8_t kFvRevision = 2;

// EFI_FVB_ATTRIBUTES_2 bits.
inline constexpr std::uint32_t kFvbReadEnabledCap = 0x00000002;
inline constexpr std::uint32_t kFvbReadStatus = 0x00000004;
inline constexpr std::uint32_t kFvbStickyWrite = 0x00000200;
inline constexpr std::uint32_t kFvbMemoryMapped = 0x00000400;
inline constexpr std::uint32_t kFvbErasePolarity = 0x00000800;
inline constexpr std::uint32_t kFvbAlignmentMask = 0x001F0000;
inline constexpr int kFvbAlignmentShift = 16;
inline constexpr std::uint32_t kFvbWeakAlignment = 0x80000000;

inline constexpr std::size_t kFileHeaderSize = 24;
inline constexpr std::size_t kFileHeader2Size = 32;
inline constexpr std::size_t kFileAlignment = 8;  // file headers within a volume
inline constexpr std::uint32_t kMaxFileSize = 0xFFFFFF;

// EFI_FFS_FILE_ATTRIBUTES.
inline constexpr std::uint8_t kFfsAttribLargeFile = 0x01;
inline constexpr std::uint8_t kFfsAttribDataAlignment2 = 0x02;
inline constexpr std::uint8_t kFfsAttribFixed = 0x04;
inline constexpr std::uint8_t kFfsAttribDataAlignment = 0x38;
inline constexpr std::uint8_t kFfsAttribChecksum = 0x40;
inline constexpr std::uint8_t kFfsFixedChecksum = 0xAA;

// EFI_FFS_FILE_STATE bits as stored by a volume that erases to 0 (XOR 0xFF when it erases to 1).
inline constexpr std::uint8_t kFileHeaderConstruction = 0x01;
inline constexpr std::uint8_t kFileHeaderValid = 0x02;
inline constexpr std::uint8_t kFileDataValid = 0x04;
inline constexpr std::uint8_t kFileMarkedForUpdate = 0x08;
inline constexpr std::uint8_t kFileDeleted = 0x10;
inline constexpr std::uint8_t kFileHeaderInvalid = 0x20;

// EFI_FV_FILETYPE values this tool names.
inline constexpr std::uint8_t kFileTypeRaw = 0x01;
inline constexpr std::uint8_t kFileTypeSmm = 0x0A;
inline constexpr std::uint8_t kFileTypeCombinedSmmDxe = 0x0C;
inline constexpr std::uint8_t kFileTypePad = 0xF0;

// EFI_SECTION_TYPE values.
inline constexpr std::uint8_t kSectionCompression = 0x01;
inline constexpr std::uint8_t kSectionGuidDefined = 0x02;
inline constexpr std::uint8_t kSectionDisposable = 0x03;
inline constexpr std::uint8_t kSectionPe32 = 0x10;
inline constexpr std::uint8_t kSectionPic = 0x11;
inline constexpr std::uint8_t kSectionTe = 0x12;
inline constexpr std::uint8_t kSectionDxeDepex = 0x13;
inline constexpr std::uint8_t kSectionVersion = 0x14;
inline constexpr std::uint8_t kSectionUserInterface = 0x15;
inline constexpr std::uint8_t kSectionCompatibility16 = 0x16;
inline constexpr std::uint8_t kSectionFirmwareVolumeImage = 0x17;
inline constexpr std::uint8_t kSectionFreeformSubtypeGuid = 0x18;
inline constexpr std::uint8_t kSectionRaw = 0x19;
inline constexpr std::uint8_t kSectionPeiDepex = 0x1B;
inline constexpr std::uint8_t kSectionSmmDepex = 0x1C;

inline constexpr std::size_t kSectionHeaderSize = 4;
inline constexpr std::size_t kSectionHeader2Size = 8;
inline constexpr std::size_t kSectionAlignment = 4;  // relative to the file start

// Names for messages and listings; "unknown" for values without one.
std::string FileTypeName(std::uint8_t type);
std::string SectionTypeName(std::uint8_t type);

// 8-bit sum of bytes; 16-bit sum of little-endian words (size must be even).
std::uint8_t Sum8(const std::uint8_t *data, std::size_t size);
std::uint16_t Sum16(const std::uint8_t *data, std::size_t size);

// ---- writer ----

struct FileContents {
  Guid name;
  std::uint8_t type = kFileTypeSmm;
  Bytes depex;  // body of the SMM depex section; none when empty
  Bytes image;  // PE32+ image
  std::string userInterfaceName;
  std::uint16_t buildNumber = 0;
  std::string version;
  bool dataChecksum = true;  // FFS_ATTRIB_CHECKSUM: real data sum, else the fixed value
};

// An FFS file, in the state a volume erasing to 0xFF holds a valid file. Throws FormatError if
// it would not fit a 24-bit size.
Bytes BuildFile(const FileContents &contents);

// A volume with the FFS2 file system, erase polarity 1 and one block-map entry, holding
// `file` right after its header and erased bytes up to a whole number of blocks.
Bytes BuildVolume(const Bytes &file, std::uint32_t blockSize = 4096);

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
  Bytes body;              // bytes after the section header
  std::optional<DepexExpression> depex;
  std::optional<PeInfo> pe;
  std::string text;        // user-interface name or version string, as UTF-8
  std::uint16_t buildNumber = 0;
};

struct FileInfo {
  std::size_t offset = 0;  // in the volume; 0 for a file on its own
  Guid name;
  std::uint8_t type = 0;
  std::uint8_t attributes = 0;
  std::uint8_t state = 0;  // logical state bits
  std::size_t size = 0;
  std::size_t headerSize = 0;
  std::size_t dataAlignment = 1;
  std::vector<SectionInfo> sections;

  // The first section of `type`, or null.
  const SectionInfo *Find(std::uint8_t type) const;
};

struct VolumeInfo {
  Guid fileSystem;
  std::uint64_t length = 0;
  std::uint32_t attributes = 0;
  std::uint16_t headerLength = 0;
  std::uint8_t revision = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> blockMap;  // {NumBlocks, Length}
  std::vector<FileInfo> files;
  std::vector<std::size_t> deleted;  // offsets of deleted files, passed over
  std::size_t freeOffset = 0;
  std::size_t freeSize = 0;

  bool ErasePolarity() const { return attributes & kFvbErasePolarity; }
};

// Checks one file at data[0..size): header checksum, size, state, every section's size,
// placement and contents, the data checksum, and the file type's section rules. `erasePolarity`
// is the volume's (a file on its own is taken as written for a 0xFF-erased volume). Throws
// FormatError naming what is wrong.
FileInfo ReadFile(const std::uint8_t *data, std::size_t size, bool erasePolarity = true);

// Checks a whole volume: header fields, checksum, block map, every file and the free space.
VolumeInfo ReadVolume(const Bytes &volume);

// Human-readable listings, one line per item.
std::string Describe(const FileInfo &file, const std::string &indent = "");
std::string Describe(const VolumeInfo &volume);

}  // namespace package
