// The PI firmware file and volume headers as they lie in the bytes (packed, little-endian),
// with their layouts asserted, and the constants of their fields.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "PackageGuid.h"

namespace vantrel::package {

static_assert(std::endian::native == std::endian::little, "the structs are read and written in place");

#pragma pack(push, 1)

// EFI_FFS_FILE_HEADER; EFI_FFS_FILE_HEADER2 adds ExtendedSize for large files.
struct FileHeader {
  std::uint8_t name[16];
  std::uint8_t header_checksum;  // IntegrityCheck.Checksum.Header
  std::uint8_t file_checksum;    // IntegrityCheck.Checksum.File
  std::uint8_t type;
  std::uint8_t attributes;
  std::uint8_t size[3];
  std::uint8_t state;
};
struct FileHeader2 {
  FileHeader header;
  std::uint64_t extended_size;
};
static_assert(sizeof(FileHeader) == 24 && offsetof(FileHeader, header_checksum) == 0x10 &&
                  offsetof(FileHeader, type) == 0x12 && offsetof(FileHeader, size) == 0x14 &&
                  offsetof(FileHeader, state) == 0x17,
              "EFI_FFS_FILE_HEADER");
static_assert(sizeof(FileHeader2) == 32 && offsetof(FileHeader2, extended_size) == 0x18, "EFI_FFS_FILE_HEADER2");

// EFI_COMMON_SECTION_HEADER; the second form (size 0xFFFFFF) adds ExtendedSize.
struct SectionHeader {
  std::uint8_t size[3];
  std::uint8_t type;
};
struct SectionHeader2 {
  SectionHeader header;
  std::uint32_t extended_size;
};
static_assert(sizeof(SectionHeader) == 4 && sizeof(SectionHeader2) == 8, "EFI_COMMON_SECTION_HEADER");

// EFI_FIRMWARE_VOLUME_HEADER up to its block map, an EFI_FV_BLOCK_MAP_ENTRY, and the
// extended header's fixed part.
struct VolumeHeader {
  std::uint8_t zero_vector[16];
  std::uint8_t file_system_guid[16];
  std::uint64_t fv_length;
  std::uint32_t signature;
  std::uint32_t attributes;
  std::uint16_t header_length;
  std::uint16_t checksum;
  std::uint16_t ext_header_offset;
  std::uint8_t reserved;
  std::uint8_t revision;
};
struct BlockMapEntry {
  std::uint32_t num_blocks;
  std::uint32_t length;
};
struct VolumeExtHeader {
  std::uint8_t fv_name[16];
  std::uint32_t ext_header_size;
};
static_assert(sizeof(VolumeHeader) == 0x38 && offsetof(VolumeHeader, file_system_guid) == 0x10 &&
                  offsetof(VolumeHeader, fv_length) == 0x20 && offsetof(VolumeHeader, signature) == 0x28 &&
                  offsetof(VolumeHeader, attributes) == 0x2C && offsetof(VolumeHeader, header_length) == 0x30 &&
                  offsetof(VolumeHeader, checksum) == 0x32 && offsetof(VolumeHeader, ext_header_offset) == 0x34 &&
                  offsetof(VolumeHeader, revision) == 0x37,
              "EFI_FIRMWARE_VOLUME_HEADER");
static_assert(sizeof(BlockMapEntry) == 8 && sizeof(VolumeExtHeader) == 20, "block map entry, extended header");

#pragma pack(pop)

// A header copied out of the bytes at `p` (which must hold sizeof(T) of them).
template <typename T>
T Load(const std::uint8_t *p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}
template <typename T>
void Store(std::uint8_t *p, const T &value) {
  std::memcpy(p, &value, sizeof(T));
}

// ---- field values ----

inline constexpr Guid kFfs2FileSystemGuid =
    Guid::FromFields(0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3});
inline constexpr Guid kFfs3FileSystemGuid =
    Guid::FromFields(0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A});

inline constexpr std::uint32_t kFvSignature = 0x4856465F;                // "_FVH"
inline constexpr std::size_t kFvFixedHeaderSize = sizeof(VolumeHeader);  // header up to the block map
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

inline constexpr std::size_t kFileHeaderSize = sizeof(FileHeader);
inline constexpr std::size_t kFileHeader2Size = sizeof(FileHeader2);
inline constexpr std::size_t kFileAlignment = 8;  // file headers within a volume
inline constexpr std::uint32_t kMaxFileSize = 0xFFFFFF;
// The largest volume the tools read: the largest flash a board maps below 4 GiB.
inline constexpr std::uint64_t kMaxVolumeFileSize = 256ull << 20;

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

inline constexpr std::size_t kSectionHeaderSize = sizeof(SectionHeader);
inline constexpr std::size_t kSectionHeader2Size = sizeof(SectionHeader2);
inline constexpr std::size_t kSectionAlignment = 4;  // relative to the file start

}  // namespace vantrel::package
