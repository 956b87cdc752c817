#include "HobList.h"

#include <cstddef>
#include <cstring>
#include <ostream>
#include <stdexcept>

#include "Guids.h"

namespace vantrel::sim {

namespace {

constexpr EFI_GUID kHobListGuid = EFI_HOB_LIST_GUID;
constexpr EFI_GUID kFrequencyGuid = PERFORMANCE_COUNTER_FREQUENCY_HOB_GUID;
// A configuration-table entry of another producer (the board's own, pointing at 16 zero
// bytes) ahead of the HOB list entries, so a table search always skips one.
constexpr EFI_GUID kOtherTableGuid = {0x5A1D7C3E, 0x90B4, 0x4F62, {0xA8, 0x0D, 0x3B, 0x6E, 0x21, 0xC9, 0x74, 0x58}};

void Put16(std::vector<uint8_t> &b, size_t at, uint16_t v) { memcpy(&b[at], &v, 2); }
void Put64(std::vector<uint8_t> &b, size_t at, uint64_t v) { memcpy(&b[at], &v, 8); }

std::vector<uint8_t> Header(uint16_t type, uint16_t length, size_t total) {
  std::vector<uint8_t> hob(total, 0);
  Put16(hob, 0, type);
  Put16(hob, 2, length);
  return hob;
}

}  // namespace

void HobListBuilder::Append(const std::vector<uint8_t> &hob) {
  offsets_.push_back(bytes_.size());
  bytes_.insert(bytes_.end(), hob.begin(), hob.end());
}

HobListBuilder &HobListBuilder::Handoff() {
  auto hob = Header(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  uint32_t version = 0x0009;  // EFI_HOB_HANDOFF_TABLE_VERSION
  memcpy(&hob[offsetof(EFI_HOB_HANDOFF_INFO_TABLE, Version)], &version, 4);
  handoffs_.push_back(bytes_.size());
  Append(hob);
  return *this;
}

HobListBuilder &HobListBuilder::Guid(const EFI_GUID &name, const std::vector<uint8_t> &payload) {
  size_t length = sizeof(EFI_HOB_GUID_TYPE) + ((payload.size() + 7) & ~size_t(7));
  if (length > 0xFFF8) throw std::invalid_argument("GUID HOB payload too large");
  auto hob = Header(EFI_HOB_TYPE_GUID_EXTENSION, uint16_t(length), length);
  memcpy(&hob[offsetof(EFI_HOB_GUID_TYPE, Name)], &name, sizeof(name));
  std::copy(payload.begin(), payload.end(), hob.begin() + sizeof(EFI_HOB_GUID_TYPE));
  Append(hob);
  return *this;
}

HobListBuilder &HobListBuilder::Guid64(const EFI_GUID &name, uint64_t value) {
  std::vector<uint8_t> payload(8);
  memcpy(payload.data(), &value, 8);
  return Guid(name, payload);
}

HobListBuilder &HobListBuilder::Other(uint16_t type, uint16_t body) {
  size_t length = sizeof(EFI_HOB_GENERIC_HEADER) + ((size_t(body) + 7) & ~size_t(7));
  Append(Header(type, uint16_t(length), length));
  return *this;
}

HobListBuilder &HobListBuilder::Raw(uint16_t type, uint16_t length, const std::vector<uint8_t> &bytes) {
  auto hob = Header(type, length, sizeof(EFI_HOB_GENERIC_HEADER));
  hob.insert(hob.end(), bytes.begin(), bytes.end());
  Append(hob);
  return *this;
}

HobListBuilder &HobListBuilder::End() {
  ends_.push_back(bytes_.size());
  Append(Header(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), sizeof(EFI_HOB_GENERIC_HEADER)));
  return *this;
}

std::vector<uint8_t> HobListBuilder::Bytes(uint64_t base) const {
  std::vector<uint8_t> out = bytes_;
  // The hand-off HOB names the end of the list; in a list without an end HOB it
  // names the first byte past the list.
  uint64_t end = base + (ends_.empty() ? bytes_.size() : ends_.front());
  for (uint64_t at : handoffs_) Put64(out, at + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), end);
  return out;
}

uint64_t HobListBuilder::Place(Platform &platform, bool smram) const {
  uint64_t size = bytes_.empty() ? 8 : bytes_.size();
  uint64_t base = smram ? platform.AllocSmmCore(size, 8) : platform.AllocBoot(size, 8);
  std::vector<uint8_t> bytes = Bytes(base);
  if (!bytes.empty()) memcpy(platform.Host(base, bytes.size()), bytes.data(), bytes.size());
  return base;
}

uint64_t HobListBuilder::PlaceAtSmramEnd(Platform &platform) const {
  const Region &smram = platform.smram();
  const uint64_t base = (smram.base + smram.size - bytes_.size()) & ~uint64_t(7);
  if (base + bytes_.size() != smram.base + smram.size) throw std::invalid_argument("list size not a multiple of 8");
  std::vector<uint8_t> bytes = Bytes(base);
  memcpy(platform.Host(base, bytes.size()), bytes.data(), bytes.size());
  return base;
}

HobListBuilder HobListPart::BoardList(const HobListSetup &setup, uint64_t frequency) {
  const std::string &damage = setup.damage;
  if (!damage.empty() && damage != "odd-length" && damage != "over-end" && damage != "no-end")
    throw std::invalid_argument("unknown HOB list damage '" + damage + "'");
  HobListBuilder list;
  list.Handoff()
      .Other(EFI_HOB_TYPE_MEMORY_ALLOCATION, 40)
      .Guid(kOtherGuid, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
  if (damage == "over-end")
    list.Raw(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 0xFFF8, std::vector<uint8_t>(40));  // 48 bytes long
  else
    list.Other(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 40);
  if (damage == "odd-length") list.Raw(EFI_HOB_TYPE_MEMORY_ALLOCATION, 0x1C, std::vector<uint8_t>(24));  // 32 bytes
  if (setup.frequency_hob) list.Guid64(kFrequencyGuid, frequency);
  list.Other(EFI_HOB_TYPE_CPU, 8);
  if (damage != "no-end") list.End();
  return list;
}

HobListPart::HobListPart(Platform &platform, const Scenario &scenario)
    : platform_(platform), uefi_spec_(scenario.uefi_hobs), smm_spec_(scenario.smm_hobs) {
  auto build = [&](const HobListSetup &setup, bool smram, std::vector<uint64_t> &lists) {
    std::vector<std::pair<EFI_GUID, uint64_t>> entries;
    uint64_t other = smram ? platform.AllocSmmCore(16, 8) : platform.AllocBoot(16, 8);
    entries.push_back({kOtherTableGuid, other});
    int count = setup.present ? setup.table_entries : 0;
    if (count < 0 || count > 2) throw std::invalid_argument("HOB list table entries must be 0, 1 or 2");
    for (int i = 0; i < count; ++i) {
      uint64_t frequency = setup.frequency + (i == 0 ? 0 : kDecoyFrequencyDelta);
      HobListSetup one = setup;
      if (i != 0) one.damage.clear();  // only the first entry's list is damaged
      const HobListBuilder list = BoardList(one, frequency);
      // A damaged SMM list ends where SMRAM does: a walk that runs past it leaves SMRAM.
      if (smram && i == 0 && setup.outside_smram)
        lists.push_back(list.Place(platform, false));
      else if (smram && i == 0 && !setup.damage.empty())
        lists.push_back(list.PlaceAtSmramEnd(platform));
      else
        lists.push_back(list.Place(platform, smram));
      entries.push_back({kHobListGuid, lists.back()});
    }
    return entries;
  };
  platform.SetUefiConfigurationTable(build(uefi_spec_, false, uefi_lists_));
  platform.SetSmmConfigurationTable(build(smm_spec_, true, smm_lists_));
}

void HobListPart::Report(std::ostream &out) const {
  auto one = [&](const char *table, const HobListSetup &setup, const std::vector<uint64_t> &lists) {
    out << "  " << table << " configuration table: " << lists.size() << " HOB list entr"
        << (lists.size() == 1 ? "y" : "ies");
    for (size_t i = 0; i < lists.size(); ++i) {
      out << (i ? ", " : ": ") << platform_.Describe(lists[i]);
      if (setup.frequency_hob)
        out << " (frequency HOB " << setup.frequency + (i ? kDecoyFrequencyDelta : 0) << " Hz";
      else
        out << " (no frequency HOB";
      if (i == 0 && !setup.damage.empty()) out << ", damaged: " << setup.damage;
      out << ")";
    }
    out << "\n";
  };
  out << "HOB lists\n";
  one("UEFI", uefi_spec_, uefi_lists_);
  one("SMM", smm_spec_, smm_lists_);
}

void HobListPart::Observe(std::map<std::string, std::string> &out) const {
  auto names = [&](const std::vector<uint64_t> &lists) {
    std::string text;
    for (uint64_t a : lists) text += (text.empty() ? "" : ",") + platform_.Describe(a);
    return text;
  };
  out["hob.uefi_lists"] = names(uefi_lists_);
  out["hob.smm_lists"] = names(smm_lists_);
}

static PartRegistrar registrar(HobListPart::kPartName, [](Platform &platform, const Scenario &scenario) {
  return std::make_unique<HobListPart>(platform, scenario);
});

}  // namespace vantrel::sim
