/*
 * Builds the HOB lists of the simulated board and publishes them through the UEFI and SMM
 * configuration tables. HobListBuilder appends HOBs to a writer and copies the finished list into
 * simulated memory, where the addresses inside it are settled. HobListPart composes lists from the
 * scenario with BoardList(), places them, enters their addresses in the tables, and as a last step
 * may spoil a table that is already published. The addresses kept in uefi_lists_ and smm_lists_
 * serve the reports.
 */
#include "Sim/HobList.h"
#include "Board.h"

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

}  // namespace

// Ends each appending method, so a writer that has overflowed stops the chain with an exception at
// that HOB and no incomplete list gets placed.
HobListBuilder &HobListBuilder::Checked() {
  if (writer_.Overflowed()) throw std::length_error("HOB list too large for the firmware core's writer");
  return *this;
}

HobListBuilder &HobListBuilder::Handoff() {
  writer_.Handoff();
  return Checked();
}

HobListBuilder &HobListBuilder::Guid(const EFI_GUID &name, const std::vector<uint8_t> &payload) {
  // A HOB's length field has 16 bits and lengths are multiples of 8, so 0xFFF8 is the largest.
  // Less the 24 bytes of header and GUID, that leaves 0xFFE0 payload bytes; one more would be
  // padded to a length that no longer fits.
  if (payload.size() > 0xFFF8 - sizeof(EFI_HOB_GUID_TYPE)) throw std::invalid_argument("GUID HOB payload too large");
  writer_.Guid(name, payload.data(), uint32_t(payload.size()));
  return Checked();
}

HobListBuilder &HobListBuilder::Guid64(const EFI_GUID &name, uint64_t value) {
  writer_.Guid(name, &value, sizeof(value));
  return Checked();
}

HobListBuilder &HobListBuilder::Other(uint16_t type, uint16_t body) {
  writer_.Other(type, body);
  return Checked();
}

HobListBuilder &HobListBuilder::Raw(uint16_t type, uint16_t length, const std::vector<uint8_t> &bytes) {
  writer_.Raw(type, length, bytes.data(), uint32_t(bytes.size()));
  return Checked();
}

HobListBuilder &HobListBuilder::End() {
  writer_.End();
  return Checked();
}

uint64_t HobListBuilder::Offset(size_t index) const {
  // Compared at full width, before the cast to 32 bits could turn a huge index into a valid one.
  if (index >= writer_.Count()) throw std::out_of_range("no such HOB");
  return writer_.Offset(uint32_t(index));
}

// The result holds for this base alone: the hand-off HOB contains the address of the list's end,
// which moves with it.
std::vector<uint8_t> HobListBuilder::Bytes(uint64_t base) const {
  std::vector<uint8_t> out(writer_.Size());
  writer_.Place(out.data(), base);
  return out;
}

uint64_t HobListBuilder::Place(Platform &platform, bool smram) const {
  // An empty list still gets 8 bytes, so it has an address of its own for a table entry to point
  // at; nothing is written there.
  uint64_t size = writer_.Size() == 0 ? 8 : writer_.Size();
  uint64_t base = smram ? platform.AllocSmmCore(size, 8) : platform.AllocBoot(size, 8);
  if (writer_.Size() != 0) writer_.Place(platform.Host(base, writer_.Size()), base);
  return base;
}

uint64_t HobListBuilder::PlaceAtSmramEnd(Platform &platform) const {
  const Region &smram = platform.smram();
  // Rounding down keeps the start aligned but opens a gap if the size is not a multiple of 8: 28
  // bytes would start 32 before the end and stop 4 short of it. The check below refuses that. No
  // memory is allocated; the list is written straight over the top of SMRAM.
  const uint64_t base = (smram.base + smram.size - writer_.Size()) & ~uint64_t(7);
  if (base + writer_.Size() != smram.base + smram.size) throw std::invalid_argument("list size not a multiple of 8");
  std::vector<uint8_t> bytes = Bytes(base);
  memcpy(platform.Host(base, bytes.size()), bytes.data(), bytes.size());
  return base;
}

// Undamaged and with the frequency HOB, the list takes 56 + 48 + 32 + 48 + 32 + 16 + 8 = 240
// bytes, and the frequency HOB starts at offset 184, behind the other producer's GUID HOB at 104.
HobListBuilder HobListPart::BoardList(const HobListSetup &setup, uint64_t frequency) {
  const std::string &damage = setup.damage;
  if (!damage.empty() && damage != "odd-length" && damage != "over-end" && damage != "no-end")
    throw std::invalid_argument("unknown HOB list damage '" + damage + "'");
  HobListBuilder list;
  list.Handoff()
      .Other(EFI_HOB_TYPE_MEMORY_ALLOCATION, 40)
      .Guid(kOtherGuid, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
  // This HOB starts at offset 136 and claims 0xFFF8 bytes, so a walk that trusts the length goes
  // on at offset 65664, far past the list's 240 bytes, and misses the frequency HOB.
  if (damage == "over-end")
    list.Raw(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 0xFFF8, std::vector<uint8_t>(40));  // 48 bytes long
  else
    list.Other(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 40);
  // The length says 28 where 32 bytes are present, so a walk that adds it lands 4 bytes before the
  // next HOB, off the 8-byte alignment. The true size keeps the whole list a multiple of 8, as
  // PlaceAtSmramEnd() demands.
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
      // With 24,000,000 Hz in the setup, the first list carries that value and the second
      // 25,000,000. Report() repeats this sum and has to stay in step with it.
      uint64_t frequency = setup.frequency + (i == 0 ? 0 : kDecoyFrequencyDelta);
      HobListSetup one = setup;
      if (i != 0) one.damage.clear();  // only the first entry's list is damaged
      // For the first SMM list, outside_smram is tested before damage: a list with both settings
      // goes to boot memory, still damaged.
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
  // Has to follow both Set calls, since it edits the table pointers and counts they put in place.
  BreakTable(uefi_spec_.table, false);
  BreakTable(smm_spec_.table, true);
}

// Moves or cuts a configuration table as the setup's `table` says; the entries stay.
void HobListPart::BreakTable(const std::string &fault, bool smm) {
  if (fault.empty()) return;
  EFI_SYSTEM_TABLE *st = platform_.HostSystemTable();
  EFI_SMM_SYSTEM_TABLE2 *smst = platform_.HostSmst();
  // These are references into the live system tables, so assigning to them changes what the module
  // sees. The pointer holds a module address, which is why the entries are reached through Host()
  // and not by dereferencing it.
  EFI_CONFIGURATION_TABLE *&table = smm ? smst->SmmConfigurationTable : st->ConfigurationTable;
  UINTN &count = smm ? smst->NumberOfTableEntries : st->NumberOfTableEntries;
  const uint64_t size = count * sizeof(EFI_CONFIGURATION_TABLE);
  const uint64_t from = reinterpret_cast<uint64_t>(table);
  if (fault == "null") {
    // The count stays as it was, so the table still claims its entries behind a null pointer.
    table = nullptr;
  } else if (smm && fault == "outside-smram") {
    const uint64_t copy = platform_.AllocBoot(size, 8);
    memcpy(platform_.Host(copy, size), platform_.Host(from, size), size);
    table = reinterpret_cast<EFI_CONFIGURATION_TABLE *>(copy);
  } else if (smm && fault == "too-long") {
    // Entry 0 (another producer's) fills the last 24 bytes; the second entry the count
    // claims would lie past the end of SMRAM.
    const Region &smram = platform_.smram();
    const uint64_t last = smram.base + smram.size - sizeof(EFI_CONFIGURATION_TABLE);
    memcpy(platform_.Host(last, sizeof(EFI_CONFIGURATION_TABLE)), platform_.Host(from, sizeof(EFI_CONFIGURATION_TABLE)),
           sizeof(EFI_CONFIGURATION_TABLE));
    table = reinterpret_cast<EFI_CONFIGURATION_TABLE *>(last);
    count = 2;
  } else {
    throw std::invalid_argument("unknown configuration table fault '" + fault + "'");
  }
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
    if (!setup.table.empty()) out << "; the table itself: " << setup.table;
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

std::unique_ptr<BoardPart> MakeHobLists(Platform &platform, const Scenario &scenario) {
  return std::make_unique<HobListPart>(platform, scenario);
}

}  // namespace vantrel::sim
