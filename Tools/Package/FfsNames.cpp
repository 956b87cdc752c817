// Names of file types, section types, states and machines, and the listings of files
// and volumes.
#include <sstream>

#include "Ffs.h"

namespace vantrel::package {

namespace {

// Expects one bit as HighestFileStateBit isolates it, not a whole state byte: a combination of
// bits matches no case and gets the same text as 0.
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

}  // namespace

// State bits add up as a file moves through its life, so the highest one set tells where it stands
// now. The scan runs from kFileHeaderInvalid down, and bits above that are ignored. A logical
// state of 0x07 has construction, header valid and data valid set, and gives kFileDataValid. The
// argument must already have the erase polarity taken out, as ReadFile does with its XOR.
std::uint8_t HighestFileStateBit(std::uint8_t logical) {
  // Shifting the lowest bit out leaves 0, which ends the loop.
  for (std::uint8_t bit = kFileHeaderInvalid; bit != 0; bit >>= 1)
    if (logical & bit) return bit;
  return 0;
}

std::string FileStateName(std::uint8_t logical_state) { return StateName(HighestFileStateBit(logical_state)); }

std::string PeMachineName(std::uint16_t machine) {
  switch (machine) {
    case 0x8664: return "x64";
    case 0x014C: return "IA32";
    case 0xAA64: return "AArch64";
  }
  // A machine without a name here is still listed, as four hex digits, because ReadPe accepts any
  // machine value.
  return Hex(machine, 4);
}

// The table is indexed by the type byte itself, so the order of its entries is the mapping: 0x0A
// picks the eleventh entry and gives "SMM 0x0A". The hex value follows every name, which keeps
// OEM, debug and unknown types distinguishable.
std::string FileTypeName(std::uint8_t type) {
  static const char *names[] = {"ALL",
                                "RAW",
                                "FREEFORM",
                                "SECURITY_CORE",
                                "PEI_CORE",
                                "DXE_CORE",
                                "PEIM",
                                "DRIVER",
                                "COMBINED_PEIM_DRIVER",
                                "APPLICATION",
                                "SMM",
                                "FIRMWARE_VOLUME_IMAGE",
                                "COMBINED_SMM_DXE",
                                "SMM_CORE",
                                "MM_STANDALONE",
                                "MM_CORE_STANDALONE"};
  std::string hex = Hex(type, 2);
  // The bound must equal the number of table entries; a new entry needs both changed.
  if (type < 16) return std::string(names[type]) + " " + hex;
  if (type == kFileTypePad) return "FFS_PAD " + hex;
  if (type >= 0xC0 && type <= 0xDF) return "OEM " + hex;
  if (type >= 0xE0 && type <= 0xEF) return "DEBUG " + hex;
  return "unknown " + hex;
}

// An unknown type gets a name too, since ReadFile builds its error label through SectionLabel
// before it rejects the type.
std::string SectionTypeName(std::uint8_t type) {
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

// Prints without checking anything. The words "header checksum ok" and "ok" are fixed text that
// holds only for a FileInfo that ReadFile returned, since it throws on a wrong sum.
std::string Describe(const FileInfo &f, const std::string &indent) {
  std::ostringstream out;
  out << indent << "file " << f.name.ToString() << ", type " << FileTypeName(f.type) << ", " << f.size
      << " bytes, attributes " << Hex(f.attributes, 2) << ", state " << FileStateName(f.state)
      << ", header checksum ok, data checksum "
      << ((f.attributes & kFfsAttribChecksum) ? "ok" : "fixed " + Hex(kFfsFixedChecksum, 2)) << "\n";
  for (const SectionInfo &s : f.sections) {
    out << indent << "  section " << SectionTypeName(s.type) << " at " << Hex(s.offset) << ", " << s.size << " bytes";
    // Whether depex or pe is set depends on the section type, as ReadSectionContents fills them,
    // so at most one of these two parts is printed for a section.
    if (s.depex) out << ": " << DepexToWords(*s.depex);
    if (s.pe)
      out << ": " << (s.pe->magic == 0x20B ? "PE32+" : "PE32") << " image, " << s.body.size() << " bytes, machine "
          << PeMachineName(s.pe->machine) << ", subsystem " << s.pe->subsystem;
    // Names read from the file are shown escaped: they cannot reach the terminal as controls.
    if (s.type == kSectionUserInterface) out << ": \"" << host::Printable(s.text) << "\"";
    if (s.type == kSectionVersion) out << ": build " << s.build_number << ", \"" << host::Printable(s.text) << "\"";
    out << "\n";
  }
  return out.str();
}

// Like the listing of a file, this relies on ReadVolume having accepted the volume: "checksum ok"
// and "erased" are fixed text, and any file system other than FFS3 is printed as FFS2.
std::string Describe(const VolumeInfo &v) {
  std::ostringstream out;
  // The revision is cast to int so that a byte-sized value prints as a number and not as a
  // character.
  out << "volume " << v.length << " bytes, file system " << (v.file_system == kFfs3FileSystemGuid ? "FFS3 " : "FFS2 ")
      << v.file_system.ToString() << ", revision " << int(v.revision) << ", attributes " << Hex(v.attributes, 8)
      << " (erase polarity " << (v.ErasePolarity() ? 1 : 0) << "), header " << v.header_length
      << " bytes, checksum ok\n";
  for (auto [blocks, length] : v.block_map) out << "  block map: " << blocks << " x " << length << " bytes\n";
  for (std::size_t at : v.deleted) out << "  at " << Hex(at) << ": deleted file, skipped\n";
  for (const FileInfo &f : v.files) {
    // The offset printed here counts from the start of the volume, while the section offsets in
    // the nested listing count from the start of their file.
    out << "  at " << Hex(f.offset) << ":\n" << Describe(f, "  ");
  }
  out << "  free space " << v.free_size << " bytes from " << Hex(v.free_offset) << ", erased\n";
  return out.str();
}

}  // namespace vantrel::package
