// HOB list access in SMM: the walks by type and by name over small fixture lists
// (damaged ones included), the cache of the list in use and its End-of-DXE switch, and
// the notification's registration and removal through the simulated SMM core.
#include "Guids.h"
#include "Uefi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BothEngines.h"
#include "Sim/HobList.h"
#include "SessionHelpers.h"

namespace vantrel::test {
namespace {

using sim::HobListBuilder;
using sim::HobListPart;
using sim::Scenario;
using sim::TraceKind;

const EFI_GUID kA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const EFI_GUID kB = {0xB0B0B0B0, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
// Differs from kA only in its last byte: the comparison covers all 16 bytes.
const EFI_GUID kC = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x56}};

const HobListPart &Hobs(Session &s) { return *s.platform().FindPart<HobListPart>(HobListPart::kPartName); }
uint64_t Cache(Session &s) { return *s.Variable<uint64_t>("mSmmHobLibHobList"); }

uint64_t PlaceGuid(Session &s, const EFI_GUID &guid) {
  uint64_t at = s.platform().AllocBoot(sizeof(EFI_GUID), 8);
  std::memcpy(s.platform().Host(at, sizeof(EFI_GUID)), &guid, sizeof(EFI_GUID));
  return at;
}

// A list of every kind of HOB the board has: hand-off, other types, two names.
HobListBuilder MixedList() {
  HobListBuilder l;
  l.Handoff()                                     // 0
      .Other(EFI_HOB_TYPE_MEMORY_ALLOCATION, 40)  // 1
      .Guid(kA, {1, 2, 3, 4})                     // 2
      .Other(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR)    // 3
      .Guid(kB, {5, 6, 7, 8, 9})                  // 4
      .End();                                     // 5
  return l;
}

HobListBuilder OnlyEnd() { return std::move(HobListBuilder().End()); }

// Two GUID extension HOBs of the same name with another HOB between them.
HobListBuilder SameNameTwice() {
  HobListBuilder l;
  l.Handoff().Guid(kA, {1}).Other(EFI_HOB_TYPE_CPU).Guid(kA, {2}).End();
  return l;
}

// A HOB whose length is 0 sits before the HOBs that would match.
HobListBuilder ZeroLength() {
  HobListBuilder l;
  l.Handoff().Raw(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 0, std::vector<uint8_t>(8)).Guid(kA).End();
  return l;
}

// A length of 4, inside the header: moving on by it would land in the Reserved field,
// which reads as a HOB of type 0 and length 0.
HobListBuilder ShortHeader() {
  HobListBuilder l;
  l.Handoff().Raw(EFI_HOB_TYPE_MEMORY_ALLOCATION, 4, std::vector<uint8_t>(8)).Guid(kA).End();
  return l;
}

// A GUID extension HOB of 16 bytes: its header is sound, but its name would be read
// out of the HOB that follows it.
HobListBuilder ShortGuidHob() {
  HobListBuilder l;
  l.Handoff().Raw(EFI_HOB_TYPE_GUID_EXTENSION, 16, std::vector<uint8_t>(8)).Guid(kA).End();
  return l;
}

// A header-only HOB (8 bytes) and a GUID extension HOB without data (24 bytes) are
// well-formed: the walks step over them.
HobListBuilder HeaderOnlyAndNoData() {
  HobListBuilder l;
  l.Handoff().Other(EFI_HOB_TYPE_CPU, 0).Guid(kB).Guid(kA).End();
  return l;
}

// A length of 12, not a multiple of 8: stepping by it would read a header at a
// misaligned address, where this list holds what looks like a CPU HOB.
HobListBuilder OddLength() {
  HobListBuilder l;
  std::vector<uint8_t> body(16);
  body[4] = EFI_HOB_TYPE_CPU;
  body[6] = 8;
  l.Handoff().Raw(EFI_HOB_TYPE_MEMORY_ALLOCATION, 12, body).Other(EFI_HOB_TYPE_CPU).End();
  return l;
}

// Lists placed so that they end at the last byte of SMRAM: without an end HOB, or with
// a length that reaches past the end. A walk that went on would leave SMRAM.
HobListBuilder NoEnd() {
  HobListBuilder l;
  l.Handoff().Guid(kB, {1, 2, 3}).Other(EFI_HOB_TYPE_CPU).Guid(kC);
  return l;
}
HobListBuilder LengthPastTheEnd() {
  HobListBuilder l;
  l.Handoff().Raw(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 0x100, std::vector<uint8_t>(40)).End();
  return l;
}

// A header-only HOB in the last 8 bytes of SMRAM, no end HOB after it.
HobListBuilder HeaderOnlyLast() {
  HobListBuilder l;
  l.Handoff().Other(EFI_HOB_TYPE_CPU, 0);
  return l;
}

enum class Walk { NextHob, NextGuidHob, FirstGuidHob };
constexpr int kNull = -1;

struct WalkCase {
  const char *name;
  std::function<HobListBuilder()> list;
  Walk walk;
  uint16_t type = 0;     // NextHob
  EFI_GUID guid = kA;    // NextGuidHob, FirstGuidHob
  int start = 0;         // index of HobStart in the list, or kNull
  int expected = kNull;  // index of the HOB returned, or kNull
  std::vector<std::string> reports = {};
  bool at_smram_end = false;  // the list ends at the last byte of SMRAM
};

void PrintTo(const WalkCase &c, std::ostream *os) { *os << c.name; }

class HobWalk : public ::testing::TestWithParam<WalkCase> {};

// Each case places its list in SMRAM and publishes it as the SMM HOB list, so that
// after End of DXE it is the list in use for GetFirstGuidHob; then it makes one call.
TEST_P(HobWalk, FindsTheWantedHobOrNull) {
  const WalkCase c = GetParam();
  RunBothWays(Scenario{}, [&](Session &s) {
    ASSERT_EQ(s.Boot(), EFI_SUCCESS);
    const HobListBuilder list = c.list();
    const uint64_t base = c.at_smram_end ? list.PlaceAtSmramEnd(s.platform()) : list.Place(s.platform(), true);
    s.platform().SetSmmConfigurationTable({{kHobListGuid, base}});
    s.SignalEndOfDxe();
    ASSERT_EQ(Cache(s), base);
    auto at = [&](int index) { return index == kNull ? 0 : base + list.Offset(size_t(index)); };
    const uint64_t guid = PlaceGuid(s, c.guid);
    const size_t before = Console(s).size();

    uint64_t result = ~0ull;
    switch (c.walk) {
      case Walk::NextHob: result = s.Call("GetNextHob", {c.type, at(c.start)}); break;
      case Walk::NextGuidHob: result = s.Call("GetNextGuidHob", {guid, at(c.start)}); break;
      case Walk::FirstGuidHob: result = s.Call("GetFirstGuidHob", {guid}); break;
    }
    EXPECT_EQ(s.platform().Describe(result), s.platform().Describe(at(c.expected)));
    EXPECT_EQ(AssertSites(Console(s).substr(before)), c.reports);
  });
}

const WalkCase kWalkCases[] = {
    {.name = "StartOfWantedTypeReturnedUnchanged",
     .list = MixedList,
     .walk = Walk::NextHob,
     .type = EFI_HOB_TYPE_HANDOFF,
     .guid = kA,
     .start = 0,
     .expected = 0},
    {.name = "OtherTypesSkipped",
     .list = MixedList,
     .walk = Walk::NextHob,
     .type = EFI_HOB_TYPE_GUID_EXTENSION,
     .guid = kA,
     .start = 0,
     .expected = 2},
    {.name = "SearchFromTheMiddle",
     .list = MixedList,
     .walk = Walk::NextHob,
     .type = EFI_HOB_TYPE_GUID_EXTENSION,
     .guid = kA,
     .start = 3,
     .expected = 4},
    {.name = "AbsentTypeGivesNull",
     .list = MixedList,
     .walk = Walk::NextHob,
     .type = EFI_HOB_TYPE_FV,
     .guid = kA,
     .start = 0,
     .expected = kNull},
    {.name = "EndTypeNeverReturned",
     .list = MixedList,
     .walk = Walk::NextHob,
     .type = EFI_HOB_TYPE_END_OF_HOB_LIST,
     .guid = kA,
     .start = 0,
     .expected = kNull},
    {.name = "EndTypeFromTheEndHob",
     .list = MixedList,
     .walk = Walk::NextHob,
     .type = EFI_HOB_TYPE_END_OF_HOB_LIST,
     .guid = kA,
     .start = 5,
     .expected = kNull},
    {.name = "OnlyEndHandoffType",
     .list = OnlyEnd,
     .walk = Walk::NextHob,
     .type = EFI_HOB_TYPE_HANDOFF,
     .guid = kA,
     .start = 0,
     .expected = kNull},
    {.name = "OnlyEndGuidType",
     .list = OnlyEnd,
     .walk = Walk::NextHob,
     .type = EFI_HOB_TYPE_GUID_EXTENSION,
     .guid = kA,
     .start = 0,
     .expected = kNull},
    {.name = "OnlyEndEndType",
     .list = OnlyEnd,
     .walk = Walk::NextHob,
     .type = EFI_HOB_TYPE_END_OF_HOB_LIST,
     .guid = kA,
     .start = 0,
     .expected = kNull},
    {.name = "OnlyEndNextGuid",
     .list = OnlyEnd,
     .walk = Walk::NextGuidHob,
     .type = 0,
     .guid = kA,
     .start = 0,
     .expected = kNull},
    {.name = "OnlyEndFirstGuid",
     .list = OnlyEnd,
     .walk = Walk::FirstGuidHob,
     .type = 0,
     .guid = kA,
     .start = 0,
     .expected = kNull},
    {.name = "StartWithWantedNameReturnedUnchanged",
     .list = MixedList,
     .walk = Walk::NextGuidHob,
     .type = 0,
     .guid = kA,
     .start = 2,
     .expected = 2},
    {.name = "OtherTypesAndNamesSkipped",
     .list = MixedList,
     .walk = Walk::NextGuidHob,
     .type = 0,
     .guid = kB,
     .start = 0,
     .expected = 4},
    {.name = "NameDifferingInLastByteNotFound",
     .list = MixedList,
     .walk = Walk::NextGuidHob,
     .type = 0,
     .guid = kC,
     .start = 0,
     .expected = kNull},
    {.name = "FirstGuidHobOfTheList",
     .list = MixedList,
     .walk = Walk::FirstGuidHob,
     .type = 0,
     .guid = kB,
     .start = 0,
     .expected = 4},
    {.name = "SameNameFirstFromFirstGuidHob",
     .list = SameNameTwice,
     .walk = Walk::FirstGuidHob,
     .type = 0,
     .guid = kA,
     .start = 0,
     .expected = 1},
    {.name = "SameNameSecondFromTheHobAfterTheFirst",
     .list = SameNameTwice,
     .walk = Walk::NextGuidHob,
     .type = 0,
     .guid = kA,
     .start = 2,
     .expected = 3},
    {.name = "ZeroLengthEndsTypeWalk",
     .list = ZeroLength,
     .walk = Walk::NextHob,
     .type = EFI_HOB_TYPE_GUID_EXTENSION,
     .guid = kA,
     .start = 0,
     .expected = kNull},
    {.name = "ZeroLengthHobOfWantedTypeNotReturned",
     .list = ZeroLength,
     .walk = Walk::NextHob,
     .type = EFI_HOB_TYPE_RESOURCE_DESCRIPTOR,
     .guid = kA,
     .start = 0,
     .expected = kNull},
    {.name = "ZeroLengthEndsNameWalk",
     .list = ZeroLength,
     .walk = Walk::NextGuidHob,
     .type = 0,
     .guid = kA,
     .start = 0,
     .expected = kNull},
    {.name = "ZeroLengthEndsFirstGuid",
     .list = ZeroLength,
     .walk = Walk::FirstGuidHob,
     .type = 0,
     .guid = kA,
     .start = 0,
     .expected = kNull},
    {.name = "LengthInsideHeaderEndsWalk",
     .list = ShortHeader,
     .walk = Walk::NextHob,
     .type = EFI_HOB_TYPE_GUID_EXTENSION,
     .guid = kA,
     .start = 0,
     .expected = kNull},
    {.name = "GuidHobTooShortForNameEndsNameWalk",
     .list = ShortGuidHob,
     .walk = Walk::NextGuidHob,
     .type = 0,
     .guid = kA,
     .start = 0,
     .expected = kNull},
    {.name = "GuidHobTooShortForNameStillFoundByType",
     .list = ShortGuidHob,
     .walk = Walk::NextHob,
     .type = EFI_HOB_TYPE_GUID_EXTENSION,
     .guid = kA,
     .start = 0,
     .expected = 1},
    {.name = "HeaderOnlyHobSkippedByType",
     .list = HeaderOnlyAndNoData,
     .walk = Walk::NextHob,
     .type = EFI_HOB_TYPE_GUID_EXTENSION,
     .guid = kA,
     .start = 0,
     .expected = 2},
    {.name = "HeaderOnlyAndDatalessGuidHobSkippedByName",
     .list = HeaderOnlyAndNoData,
     .walk = Walk::NextGuidHob,
     .type = 0,
     .guid = kA,
     .start = 0,
     .expected = 3},
    {.name = "DatalessGuidHobFoundByName",
     .list = HeaderOnlyAndNoData,
     .walk = Walk::FirstGuidHob,
     .type = 0,
     .guid = kB,
     .start = 0,
     .expected = 2},
    {.name = "LengthNotMultipleOf8EndsWalk",
     .list = OddLength,
     .walk = Walk::NextHob,
     .type = EFI_HOB_TYPE_CPU,
     .guid = kA,
     .start = 0,
     .expected = kNull},
    {.name = "NoEndHobTypeWalkStopsAtSmramEnd",
     .list = NoEnd,
     .walk = Walk::NextHob,
     .type = EFI_HOB_TYPE_FV,
     .guid = kA,
     .start = 0,
     .expected = kNull,
     .reports = {},
     .at_smram_end = true},
    {.name = "NoEndHobNameWalkStopsAtSmramEnd",
     .list = NoEnd,
     .walk = Walk::NextGuidHob,
     .type = 0,
     .guid = kA,
     .start = 0,
     .expected = kNull,
     .reports = {},
     .at_smram_end = true},
    {.name = "NoEndHobLastHobStillFound",
     .list = NoEnd,
     .walk = Walk::NextGuidHob,
     .type = 0,
     .guid = kC,
     .start = 0,
     .expected = 3,
     .reports = {},
     .at_smram_end = true},
    // The last 8 bytes of a range still hold a whole header: read, and taken as a list.
    {.name = "HeaderOnlyHobInTheLast8BytesFound",
     .list = HeaderOnlyLast,
     .walk = Walk::NextHob,
     .type = EFI_HOB_TYPE_CPU,
     .guid = kA,
     .start = 0,
     .expected = 1,
     .reports = {},
     .at_smram_end = true},
    {.name = "ListOfOnlyTheEndHobInTheLast8Bytes",
     .list = OnlyEnd,
     .walk = Walk::FirstGuidHob,
     .type = 0,
     .guid = kA,
     .start = 0,
     .expected = kNull,
     .reports = {},
     .at_smram_end = true},
    {.name = "LengthPastSmramEndEndsWalk",
     .list = LengthPastTheEnd,
     .walk = Walk::NextHob,
     .type = EFI_HOB_TYPE_CPU,
     .guid = kA,
     .start = 0,
     .expected = kNull,
     .reports = {},
     .at_smram_end = true},
    {.name = "NullStartReportedForType",
     .list = MixedList,
     .walk = Walk::NextHob,
     .type = EFI_HOB_TYPE_HANDOFF,
     .guid = kA,
     .start = kNull,
     .expected = kNull,
     .reports = {"SmmHobLib(164)"}},
    {.name = "NullStartReportedForName",
     .list = MixedList,
     .walk = Walk::NextGuidHob,
     .type = 0,
     .guid = kA,
     .start = kNull,
     .expected = kNull,
     .reports = {"SmmHobLib(164)"}},
};

INSTANTIATE_TEST_SUITE_P(SmmHobLib, HobWalk, ::testing::ValuesIn(kWalkCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The NULL-HobStart report has the expression text of its site.
TEST(HobWalkReport, NullStartText) {
  RunBothWays(Scenario{}, [](Session &s) {
    ASSERT_EQ(s.Boot(), EFI_SUCCESS);
    const size_t before = Console(s).size();
    EXPECT_EQ(s.Call("GetNextHob", {EFI_HOB_TYPE_HANDOFF, 0}), 0u);
    EXPECT_EQ(Console(s).substr(before), "ASSERT [Vantrel] SmmHobLib(164): HobStart != ((void *) 0)\r\n");
  });
}

// ---- the cache ----

// Boot list: once filled, the cache is the answer, whatever the table says later.
TEST(HobCache, SecondCallMakesNoSearchEvenWhenTheTableChanged) {
  RunBothWays(Scenario{}, [](Session &s) {
    ASSERT_EQ(s.Boot(), EFI_SUCCESS);
    const uint64_t boot_list = Hobs(s).UefiLists().at(0);
    EXPECT_EQ(Cache(s), boot_list);
    const uint64_t other = MixedList().Place(s.platform(), false);
    s.platform().SetUefiConfigurationTable({{kHobListGuid, other}});
    EXPECT_EQ(s.Call("GetHobList"), boot_list);
    EXPECT_TRUE(AssertSites(Console(s)).empty());
  });
}

// Empty: a failed lookup is reported (status line, 49, 50); the timer's lookup right
// after repeats it and then hands the NULL list to the walk (164). The cache stays
// empty; after start-up no call searches again, while during it a later call finds
// an entry added meanwhile.
TEST(HobCache, FailedLookupReportedThenLaterLookupFindsNewEntry) {
  Scenario scenario;
  scenario.uefi_hobs.present = false;
  RunBothWays(scenario, [](Session &s) {
    EXPECT_EQ(s.Boot(), EFI_SUCCESS);
    const std::string lookup =
        "\r\nASSERT_EFI_ERROR (Status = Not Found)\r\n"
        "ASSERT [Vantrel] SmmHobLib(49): !(((INTN)(RETURN_STATUS)(Status)) < 0)\r\n"
        "ASSERT [Vantrel] SmmHobLib(50): mSmmHobLibHobList != ((void *) 0)\r\n";
    const std::string console = Console(s);
    EXPECT_EQ(console.substr(0, 2 * lookup.size()), lookup + lookup);
    EXPECT_EQ(AssertSites(console), (std::vector<std::string>{"SmmHobLib(49)", "SmmHobLib(50)", "SmmHobLib(49)",
                                                              "SmmHobLib(50)", "SmmHobLib(164)"}));
    EXPECT_EQ(Cache(s), 0u);
    EXPECT_EQ(s.platform().SmmNotifyRegistrations(), 1u) << "the registration does not depend on the lookup";

    // Start-up is over: an entry added now is not searched for.
    s.platform().SetUefiConfigurationTable({{kHobListGuid, MixedList().Place(s.platform(), false)}});
    const size_t before = Console(s).size();
    s.WatchOutsideSmram(true);
    EXPECT_EQ(s.Call("GetHobList"), 0u);
    s.WatchOutsideSmram(false);
    EXPECT_EQ(s.OutsideSmramReads(), 0u) << "no configuration-table search";
    EXPECT_EQ(Console(s).size(), before);
  });
  // Within start-up a later lookup finds the entry added after the failed one.
  RunBothWays(scenario, [](Session &s) {
    s.Call("UefiBootServicesTableLibConstructor", {s.platform().image_handle(), s.platform().system_table()}, true);
    EXPECT_EQ(s.Call("GetHobList"), 0u);
    const uint64_t list = MixedList().Place(s.platform(), false);
    s.platform().SetUefiConfigurationTable({{kHobListGuid, list}});
    const size_t before = Console(s).size();
    EXPECT_EQ(s.Call("GetHobList"), list);
    EXPECT_EQ(Cache(s), list);
    EXPECT_EQ(Console(s).size(), before) << "a successful lookup reports nothing";
  });
}

struct EntriesCase {
  const char *name;
  int uefi_entries, smm_entries;
};

void PrintTo(const EntriesCase &c, std::ostream *os) { *os << c.name; }

class HobTables : public ::testing::TestWithParam<EntriesCase> {};

// SMM list: End of DXE takes the SMM table's first entry, with no boot service, no
// port access and no service call during the notification; later calls return it
// without a search, whatever either table says by then.
TEST_P(HobTables, EndOfDxeSwitchesToTheFirstSmmEntry) {
  const EntriesCase c = GetParam();
  Scenario scenario;
  scenario.uefi_hobs.table_entries = c.uefi_entries;
  scenario.smm_hobs.table_entries = c.smm_entries;
  RunBothWays(scenario, [&](Session &s) {
    ASSERT_EQ(s.Boot(), EFI_SUCCESS);
    ASSERT_EQ(Hobs(s).UefiLists().size(), size_t(c.uefi_entries));
    EXPECT_EQ(Cache(s), Hobs(s).UefiLists().at(0)) << "first UEFI entry wins";
    EXPECT_EQ(*s.Variable<uint64_t>("mPerformanceCounterFrequency"), scenario.uefi_hobs.frequency);

    const unsigned boot_calls = s.platform().BootServiceCalls();
    const size_t trace_before = s.platform().machine().TraceSize();
    const size_t console_before = Console(s).size();
    s.SignalEndOfDxe();
    EXPECT_EQ(s.platform().BootServiceCalls(), boot_calls);
    EXPECT_EQ(s.platform().machine().TraceSize(), trace_before + 1) << "only the SMM core's own record";
    EXPECT_EQ(Console(s).size(), console_before);
    const uint64_t smm_list = Hobs(s).SmmLists().at(0);
    EXPECT_EQ(Cache(s), smm_list) << "first SMM entry wins";
    EXPECT_TRUE(s.platform().InSmram(smm_list));

    s.platform().SetUefiConfigurationTable({{kHobListGuid, MixedList().Place(s.platform(), false)}});
    s.platform().SetSmmConfigurationTable({{kHobListGuid, MixedList().Place(s.platform(), true)}});
    EXPECT_EQ(s.Call("GetHobList"), smm_list);
    // Lookups now walk the SMM list.
    const uint64_t hob = s.Call("GetFirstGuidHob", {PlaceGuid(s, kFrequencyGuid)});
    EXPECT_GT(hob, smm_list);
    EXPECT_TRUE(s.platform().InSmram(hob));
    uint64_t value;
    std::memcpy(&value, s.platform().Host(hob + sizeof(EFI_HOB_GUID_TYPE), 8), 8);
    EXPECT_EQ(value, scenario.smm_hobs.frequency);
  });
}

INSTANTIATE_TEST_SUITE_P(SmmHobLib, HobTables,
                         ::testing::Values(EntriesCase{"OneEntryEach", 1, 1}, EntriesCase{"TwoUefiEntries", 2, 1},
                                           EntriesCase{"TwoSmmEntries", 1, 2}, EntriesCase{"TwoEntriesEach", 2, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

// Empty again: End of DXE without an SMM entry reports line 83 and leaves the cache
// empty; later calls return NULL without going back to the UEFI table in boot memory.
TEST(HobCache, EndOfDxeWithoutSmmEntryReportsAndLaterLookupsGetNull) {
  Scenario scenario;
  scenario.smm_hobs.table_entries = 0;
  RunBothWays(scenario, [](Session &s) {
    ASSERT_EQ(s.Boot(), EFI_SUCCESS);
    const unsigned boot_calls = s.platform().BootServiceCalls();
    const size_t before = Console(s).size();
    s.WatchOutsideSmram(true);
    s.SignalEndOfDxe();
    EXPECT_EQ(s.platform().BootServiceCalls(), boot_calls);
    EXPECT_EQ(Console(s).substr(before), "ASSERT [Vantrel] SmmHobLib(83): mSmmHobLibHobList != ((void *) 0)\r\n");
    EXPECT_EQ(Cache(s), 0u);
    EXPECT_EQ(s.Call("GetHobList"), 0u);
    EXPECT_EQ(s.Call("GetHobList"), 0u);
    s.WatchOutsideSmram(false);
    EXPECT_EQ(s.OutsideSmramReads(), 0u);
    EXPECT_EQ(Cache(s), 0u);
    EXPECT_EQ(Console(s).substr(before), "ASSERT [Vantrel] SmmHobLib(83): mSmmHobLibHobList != ((void *) 0)\r\n")
        << "a lookup that finds the cache empty reports nothing";
  });
}

// ---- registration ----

// A failed entry point runs the destructor, which removes the very registration the
// constructor made; a later End of DXE then calls nothing.
TEST(HobNotify, DestructorRemovesTheRegistration) {
  Scenario scenario;
  scenario.faults["SmmInstallProtocolInterface"] = EFI_DEVICE_ERROR;
  RunBothWays(scenario, [](Session &s) {
    EXPECT_EQ(s.Boot(), EFI_DEVICE_ERROR);
    const std::string token = s.platform().Describe(*s.Variable<uint64_t>("mHobListRegistration"));
    std::vector<std::string> registrations;
    for (const auto &e : s.platform().machine().Trace())
      if (e.kind == TraceKind::Call && e.service == sim::ServiceId::SmmRegisterProtocolNotify)
        registrations.push_back(e.Text());
    EXPECT_EQ(
        registrations,
        (std::vector<std::string>{
            "SmmRegisterProtocolNotify(gEfiSmmEndOfDxeProtocolGuid, module function) -> Success, registration " + token,
            "SmmRegisterProtocolNotify(gEfiSmmEndOfDxeProtocolGuid, NULL, registration " + token +
                ") -> Success (removed)"}));
    EXPECT_EQ(s.platform().SmmNotifyRegistrations(), 0u);
    EXPECT_EQ(*s.Variable<uint64_t>("mSmmHobLibHobList"), Hobs(s).UefiLists().at(0))
        << "the destructor keeps the cache";

    const size_t before = Console(s).size();
    s.SignalEndOfDxe();
    EXPECT_EQ(Cache(s), Hobs(s).UefiLists().at(0)) << "the notification must not run";
    EXPECT_EQ(Console(s).size(), before);
  });
}

// A failing registration is reported by the library (112) and by the chain (578), and
// start-up goes on; no notification exists, so End of DXE changes nothing. When the
// entry point then fails too, the removal fails and is reported (134), while the
// destructor still returns success (no report at 611).
TEST(HobNotify, FailingRegistrationAndRemoval) {
  for (bool entry_fails : {false, true}) {
    SCOPED_TRACE(entry_fails ? "entry point fails" : "entry point succeeds");
    Scenario scenario;
    scenario.faults["SmmRegisterProtocolNotify"] = EFI_OUT_OF_RESOURCES;
    if (entry_fails) scenario.faults["SmmInstallProtocolInterface"] = EFI_DEVICE_ERROR;
    RunBothWays(scenario, [&](Session &s) {
      EXPECT_EQ(s.Boot(), entry_fails ? EFI_DEVICE_ERROR : EFI_SUCCESS);
      std::vector<std::string> sites = {"SmmHobLib(112)", "AutoGen(578)"};
      if (entry_fails) sites.push_back("SmmHobLib(134)");
      EXPECT_EQ(AssertSites(Console(s)), sites);
      EXPECT_NE(Console(s).find("[VANTREL] VantrelEntryPoint END"), std::string::npos);
      EXPECT_EQ(*s.Variable<uint64_t>("mPerformanceCounterFrequency"), scenario.uefi_hobs.frequency)
          << "the timer constructor ran";
      EXPECT_EQ(s.platform().SmmNotifyRegistrations(), 0u);
      // No notification will say when End of DXE comes: the boot list is dropped as
      // start-up ends, and nothing searches for it again.
      EXPECT_EQ(Cache(s), 0u);
      s.SignalEndOfDxe();
      EXPECT_EQ(s.Call("GetHobList"), 0u);
    });
  }
}

}  // namespace
}  // namespace vantrel::test
