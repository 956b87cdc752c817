// A PE32+ driver image as the SMM core sees it, for host code: the firmware core's reader
// (FirmwareCore/PeFile.h) with the file kept in memory and its tables as vectors.
//
// Parse() refuses, with the reader's reason, anything an SMM core should not load.
// LoadInto() places headers and sections at their RVAs, zero-fills what the file does
// not provide, and applies the base relocations for the new base.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "FirmwareCore/PeFile.h"

namespace vantrel::host {

class PeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PeSection {
  std::string name;  // the header's bytes as they are: printed through host::Printable
  uint32_t rva = 0;
  uint32_t virtual_size = 0;
  uint32_t raw_offset = 0;
  uint32_t raw_size = 0;
  uint32_t characteristics = 0;

  static constexpr uint32_t kCode = 0x00000020, kInitializedData = 0x00000040, kUninitializedData = 0x00000080;
  static constexpr uint32_t kExecute = 0x20000000, kRead = 0x40000000, kWrite = 0x80000000;
  bool executable() const { return (characteristics & kExecute) != 0; }
  bool writable() const { return (characteristics & kWrite) != 0; }
  bool code() const { return (characteristics & kCode) != 0; }
};

struct PeRelocation {
  uint32_t rva;  // of the 64-bit field to fix up
};

class PeImage {
 public:
  // A driver image goes into a firmware file's PE32 section, whose size has 24 bits.
  static constexpr uint64_t kMaxFileSize = 0xFFFFFF;
  // Data directory indexes, as the firmware core's reader names them.
  using Directory = FirmwareCore::PeFile::Directory;

  // Throws PeError with the reason when the file cannot be read or is refused.
  static PeImage ReadFile(const std::string &path);
  static PeImage Parse(std::vector<uint8_t> bytes, const std::string &name = "image");

  const std::string &name() const { return name_; }
  uint16_t machine() const { return machine_; }
  uint16_t subsystem() const { return subsystem_; }
  uint16_t dll_characteristics() const { return dll_characteristics_; }
  uint64_t preferred_base() const { return image_base_; }
  uint32_t entry_rva() const { return entry_rva_; }
  uint32_t image_size() const { return image_size_; }
  uint32_t headers_size() const { return headers_size_; }
  uint32_t section_alignment() const { return section_alignment_; }
  const std::vector<PeSection> &sections() const { return sections_; }
  const std::vector<PeRelocation> &relocations() const { return relocations_; }
  // Data directory entry i (RVA, size); zero when the header has fewer entries.
  std::pair<uint32_t, uint32_t> directory(unsigned index) const;
  // The section holding an RVA, or nullptr.
  const PeSection *SectionAt(uint32_t rva) const;

  // Loads the image into dest[0, image_size()) as if dest were at module address `base`.
  void LoadInto(uint8_t *dest, uint64_t dest_size, uint64_t base) const;

 private:
  std::string name_;
  std::vector<uint8_t> bytes_;
  uint16_t machine_ = 0, subsystem_ = 0, dll_characteristics_ = 0;
  uint64_t image_base_ = 0;
  uint32_t entry_rva_ = 0, image_size_ = 0, headers_size_ = 0, section_alignment_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> directories_;
  std::vector<PeSection> sections_;
  std::vector<PeRelocation> relocations_;
};

}  // namespace vantrel::host
