// The kit stand-ins the start-up chain relies on: PCI Express reads and the window rule,
// GUID comparison, the SMRAM range list and where FreePool sends a buffer.
#include <gtest/gtest.h>

#include <cstring>

#include "BothEngines.h"
#include "Library/PciExpressLib.h"
#include "SessionHelpers.h"

namespace vantrel::test {
namespace {

using sim::Scenario;
using sim::TraceKind;

TEST(Kit, PciRead8ReadsTheWindowAndRefusesOffsetsBeyondIt) {
  Scenario scenario;
  scenario.platform_mode = 4;
  RunBothWays(scenario, [](Session &s) {
    struct Case {
      uint64_t address;
      uint8_t expected;
      bool access;  // a memory read of the window happens
      uint64_t where;
    } cases[] = {
        {.address = PCI_EXPRESS_LIB_ADDRESS(0, 0, 0, 0xFC), .expected = 0x04, .access = true, .where = 0x800000FC},
        {.address = PCI_EXPRESS_LIB_ADDRESS(0, 0, 0, 0x0B),
         .expected = 0x06,
         .access = true,
         .where = 0x8000000B},  // class code: host bridge
        {.address = PCI_EXPRESS_LIB_ADDRESS(255, 31, 7, 0xFFF), .expected = 0xFF, .access = true, .where = 0x8FFFFFFF},
        {.address = 0x10000000, .expected = 0xFF, .access = false, .where = 0},
        {.address = 0xFFFFFFFFFFFFFFFF, .expected = 0xFF, .access = false, .where = 0},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(sim::Hex(c.address));
      const size_t mark = s.platform().machine().TraceSize();
      EXPECT_EQ(s.Call("PciRead8", {c.address}) & 0xFF, c.expected);
      auto accesses = TraceSince(s, mark);
      if (c.access) {
        ASSERT_EQ(accesses.size(), 1u);
        EXPECT_EQ(accesses[0].kind, TraceKind::MmioRead);
        EXPECT_EQ(accesses[0].address, c.where);
        EXPECT_EQ(accesses[0].width, 1);
      } else {
        EXPECT_TRUE(accesses.empty());
      }
    }
  });
}

TEST(Kit, PciExpressBaseIsAWritableSetting) {
  RunBothWays(Scenario{}, [](Session &s) {
    // Moved by one bus, the host bridge's register reads as an absent device's.
    *s.Variable<uint64_t>("PcdPciExpressBaseAddress") = 0x80100000;
    const size_t mark = s.platform().machine().TraceSize();
    EXPECT_EQ(s.Call("PciRead8", {PCI_EXPRESS_LIB_ADDRESS(0, 0, 0, 0xFC)}) & 0xFF, 0xFFu);
    auto accesses = TraceSince(s, mark);
    ASSERT_EQ(accesses.size(), 1u);
    EXPECT_EQ(accesses[0].address, 0x801000FCu);
  });
}

TEST(Kit, CompareGuidComparesAllSixteenBytes) {
  RunBothWays(Scenario{}, [](Session &s) {
    const uint64_t a = s.platform().AllocBoot(16), b = s.platform().AllocBoot(16, 4) + 4;  // b unaligned
    uint8_t *ha = static_cast<uint8_t *>(s.platform().Host(a, 16)),
            *hb = static_cast<uint8_t *>(s.platform().Host(b, 16));
    for (int i = 0; i < 16; ++i) ha[i] = hb[i] = uint8_t(0x11 * i + 3);
    EXPECT_EQ(s.Call("CompareGuid", {a, b}) & 0xFF, 1u);
    for (int i = 0; i < 16; ++i) {
      hb[i] ^= 0x80;
      EXPECT_EQ(s.Call("CompareGuid", {a, b}) & 0xFF, 0u) << "byte " << i;
      hb[i] ^= 0x80;
    }
  });
}

// The SMRAM range list comes from the two-call GetCapabilities; FreePool sends a
// buffer inside any range to the SMM pool and everything else to boot services.
TEST(Kit, SmramRangesDecideWhereFreePoolGoes) {
  Scenario scenario;
  scenario.smram_ranges = 2;
  RunBothWays(scenario, [](Session &s) {
    ASSERT_EQ(s.Boot(), EFI_SUCCESS);
    EXPECT_EQ(*s.Variable<uint64_t>("mSmramRangeCount"), 2u);
    const auto *ranges = s.platform().HostAs<EFI_SMRAM_DESCRIPTOR>(*s.Variable<uint64_t>("mSmramRanges"));
    EXPECT_EQ(ranges[0].CpuStart, s.platform().smram().base);
    EXPECT_EQ(ranges[1].CpuStart + ranges[1].PhysicalSize, s.platform().smram().base + s.platform().smram().size);

    const uint64_t outside = s.platform().AllocBoot(32);
    size_t mark = s.platform().machine().TraceSize();
    s.Call("FreePool", {outside});
    auto calls = TraceSince(s, mark);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().service, sim::ServiceId::BsFreePool);
    EXPECT_EQ(calls.back().Text().rfind("FreePool(boot+", 0), 0u) << calls.back().Text();

    // The range list itself lies in SMRAM (second range) and goes back to the SMM pool.
    mark = s.platform().machine().TraceSize();
    s.Call("FreePool", {*s.Variable<uint64_t>("mSmramRanges")});
    calls = TraceSince(s, mark);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().service, sim::ServiceId::SmmFreePool);
    EXPECT_EQ(calls.back().Text().rfind("SmmFreePool(SMRAM+", 0), 0u) << calls.back().Text();
    EXPECT_EQ(s.platform().PoolOutstanding(), 0u);
  });
}

// The ranges are [CpuStart, CpuStart + PhysicalSize): a buffer goes to the SMM pool
// from the first byte of a range to its last, and to boot services just outside.
TEST(Kit, FreePoolRoutingAtTheEdgesOfTheRanges) {
  Scenario scenario;
  scenario.smram_ranges = 2;
  RunBothWays(scenario, [](Session &s) {
    ASSERT_EQ(s.Boot(), EFI_SUCCESS);
    const uint64_t base = s.platform().smram().base, half = s.platform().smram().size / 2;
    using sim::ServiceId;
    const struct {
      uint64_t address;
      ServiceId service;
    } cases[] = {{base - 1, ServiceId::BsFreePool},
                 {base, ServiceId::SmmFreePool},
                 {base + half - 1, ServiceId::SmmFreePool},
                 {base + half, ServiceId::SmmFreePool},
                 {base + 2 * half - 1, ServiceId::SmmFreePool},
                 {base + 2 * half, ServiceId::BsFreePool}};
    for (const auto &c : cases) {
      SCOPED_TRACE(sim::Hex(c.address - base));
      const size_t mark = s.platform().machine().TraceSize();
      s.Call("FreePool", {c.address});
      std::vector<ServiceId> called;
      for (const auto &e : TraceSince(s, mark))
        if (e.kind == TraceKind::Call && e.service != ServiceId::SmmLocateProtocol) called.push_back(e.service);
      EXPECT_EQ(called, std::vector<ServiceId>{c.service});
    }
  });
}

TEST(Kit, GetCapabilitiesTwoCallRule) {
  RunBothWays(Scenario{}, [](Session &s) {
    ASSERT_EQ(s.Boot(), EFI_SUCCESS);
    std::vector<std::string> texts;
    for (const auto &e : s.platform().machine().Trace())
      if (e.kind == TraceKind::Call && e.service == sim::ServiceId::SmmAccess2GetCapabilities)
        texts.push_back(e.Text());
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "SmmAccess2.GetCapabilities(size 0) -> Buffer Too Small, size 32");
    EXPECT_EQ(texts[1].rfind("SmmAccess2.GetCapabilities(size 32, SMRAM+", 0), 0u) << texts[1];
  });
}

}  // namespace
}  // namespace vantrel::test
