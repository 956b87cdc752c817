// HOB lists for the simulated board: the firmware core's writer with host conveniences
// (and, for tests, deliberately damaged lists), and the board part that publishes the
// boot-time and the SMM list through the two configuration tables.
#pragma once

// The module's headers before the standard ones: Base.h spells NULL its own way.
#include "Uefi.h"

#include <cstdint>
#include <string>
#include <vector>

#include "FirmwareCore/HobList.h"
#include "Platform.h"

namespace vantrel::sim {

class HobListBuilder {
 public:
  // The phase hand-off HOB (type 0x0001, 56 bytes); its EfiEndOfHobList is filled in
  // when the list is placed.
  HobListBuilder &Handoff();
  // A GUID extension HOB; the payload is padded to a multiple of 8 bytes.
  HobListBuilder &Guid(const EFI_GUID &name, const std::vector<uint8_t> &payload = {});
  HobListBuilder &Guid64(const EFI_GUID &name, uint64_t value);
  // A well-formed HOB of any type with `body` zero bytes after the header.
  HobListBuilder &Other(uint16_t type, uint16_t body = 8);
  // A header with exactly these fields followed by `bytes` (which may disagree with the
  // length): damaged lists for tests.
  HobListBuilder &Raw(uint16_t type, uint16_t length, const std::vector<uint8_t> &bytes = {});
  // The end-of-list HOB (type 0xFFFF, 8 bytes).
  HobListBuilder &End();

  size_t Count() const { return writer_.Count(); }
  // Byte offset of the index-th HOB from the start of the list.
  uint64_t Offset(size_t index) const;
  uint64_t Size() const { return writer_.Size(); }
  // The list's bytes as they sit at module address `base`.
  std::vector<uint8_t> Bytes(uint64_t base) const;
  // Copies the list into boot memory or SMRAM (SMM core area); returns its module address.
  uint64_t Place(Platform &platform, bool smram) const;
  // Copies the list so that it ends at the last byte of SMRAM; returns its address.
  uint64_t PlaceAtSmramEnd(Platform &platform) const;

 private:
  HobListBuilder &Checked();
  FirmwareCore::HobListWriter writer_;
};

// The board's HOB lists, built from Scenario::uefi_hobs and ::smm_hobs. With two table
// entries the second points at another list whose frequency HOB carries a different
// value (kDecoyFrequencyDelta more), so a lookup that took the wrong entry shows.
class HobListPart : public BoardPart {
 public:
  static constexpr const char *kPartName = "hob-lists";
  static constexpr uint64_t kDecoyFrequencyDelta = 1'000'000;
  // A GUID extension HOB of another producer, placed before the frequency HOB so that
  // every lookup skips a name.
  static constexpr EFI_GUID kOtherGuid = {0x6C5E4D2A, 0x1B3F, 0x4E8A, {0x9D, 0x71, 0x2C, 0x44, 0x80, 0x5A, 0x13, 0xE7}};

  HobListPart(Platform &platform, const Scenario &scenario);
  // Module addresses of the lists each table's entries point at, in entry order.
  const std::vector<uint64_t> &UefiLists() const { return uefi_lists_; }
  const std::vector<uint64_t> &SmmLists() const { return smm_lists_; }

  void Report(std::ostream &out) const override;
  void Observe(std::map<std::string, std::string> &out) const override;

  // The list a table entry publishes, as the board builds it.
  static HobListBuilder BoardList(const HobListSetup &setup, uint64_t frequency);

 private:
  void BreakTable(const std::string &fault, bool smm);

  Platform &platform_;
  HobListSetup uefi_spec_, smm_spec_;
  std::vector<uint64_t> uefi_lists_, smm_lists_;
};

}  // namespace vantrel::sim
