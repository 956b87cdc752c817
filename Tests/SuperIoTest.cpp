// Super I/O routing of the two UARTs: the exact port sequence for each starting state
// of logical devices 3 and 2, and what the chip holds afterwards.
#include "BothEngines.h"
#include "Sim/SuperIo.h"
#include "SessionHelpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vantrel::test {
namespace {

using sim::Scenario;
using sim::TraceEntry;
using sim::TraceKind;

// The eight accesses expected on every path: for each device, index 07 selects it, then index 30
// is chosen and its value read back. Device 3 comes first, and device 2 is read even when device 3
// has already answered 01. The arguments are pasted in as text, so they must be two upper-case hex
// digits, such as "81".
Lines Probe(const char *device3, const char *device2) {
  return {"w 4E 07", "w 4F 03", "w 4E 30", std::string("r 4F ") + device3,
          "w 4E 07", "w 4F 02", "w 4E 30", std::string("r 4F ") + device2};
}

// Follows the probe when neither device read 01. It starts by selecting device 3 again, because
// the probe leaves device 2 selected. Indexes 60 and 61 take the high and low byte of the I/O base
// (03 and F8 give 0x03F8) and 70 the IRQ; 30 is written last, so a device becomes active only once
// its resources are set.
const Lines kProgramming = {
    "w 4E 07", "w 4F 03", "w 4E 60", "w 4F 03", "w 4E 61", "w 4F F8", "w 4E 70", "w 4F 04", "w 4E 30", "w 4F 01",
    "w 4E 07", "w 4F 02", "w 4E 60", "w 4F 02", "w 4E 61", "w 4F F8", "w 4E 70", "w 4F 03", "w 4E 30", "w 4F 01",
};

struct SioCase {
  const char *name;
  // Values the two activate registers hold before the call, not flags: 0x81 is a case of its own.
  uint8_t device3, device2;
  bool absent;
  Lines expected;
  // Routing the chip reports afterwards (unused when absent).
  const char *ld3, *ld2;
};

class SioSetup : public ::testing::TestWithParam<SioCase> {};

// The whole port list is compared, so an extra, missing or reordered access fails as surely as a
// wrong value.
TEST_P(SioSetup, ProgramsOnlyWhenNeitherDeviceIsActive) {
  const SioCase &c = GetParam();
  Scenario scenario;
  scenario.sio_device3_active = c.device3;
  scenario.sio_device2_active = c.device2;
  scenario.sio_absent = c.absent;
  RunBothWays(scenario, [&](Session &s) {
    size_t mark = s.platform().machine().TraceSize();
    EXPECT_EQ(s.Call("PlatformSerialPortInit"), EFI_SUCCESS);
    EXPECT_EQ(PortTrace(s, mark), c.expected);
    auto *sio = s.platform().FindPart<sim::SuperIo>(sim::SuperIo::kPartName);
    ASSERT_NE(sio, nullptr);
    // Without a chip there is no routing to compare. The return leaves only the lambda, not the
    // test.
    if (c.absent) return;
    // Both the probe and the programming deal with device 2 last.
    EXPECT_EQ(sio->selected(), 2) << "logical device 2 is selected on every path";
    EXPECT_EQ(sio->Routing(3), c.ld3);
    EXPECT_EQ(sio->Routing(2), c.ld2);
  });
}

// With one device active, the other keeps I/O 0x0000 and IRQ 0, which shows that neither was
// programmed. An absent chip reads FF, which is not 1, so the programming writes are still
// expected.
INSTANTIATE_TEST_SUITE_P(States, SioSetup,
                         ::testing::Values(SioCase{.name = "Device3Active",
                                                   .device3 = 1,
                                                   .device2 = 0,
                                                   .absent = false,
                                                   .expected = Probe("01", "00"),
                                                   .ld3 = "LD3 active, I/O 0x0000, IRQ 0",
                                                   .ld2 = "LD2 inactive (activate 0x00), I/O 0x0000, IRQ 0"},
                                           SioCase{.name = "Device2Active",
                                                   .device3 = 0,
                                                   .device2 = 1,
                                                   .absent = false,
                                                   .expected = Probe("00", "01"),
                                                   .ld3 = "LD3 inactive (activate 0x00), I/O 0x0000, IRQ 0",
                                                   .ld2 = "LD2 active, I/O 0x0000, IRQ 0"},
                                           SioCase{.name = "BothInactive",
                                                   .device3 = 0,
                                                   .device2 = 0,
                                                   .absent = false,
                                                   .expected = Concat(Probe("00", "00"), kProgramming),
                                                   .ld3 = "LD3 active, I/O 0x03F8, IRQ 4",
                                                   .ld2 = "LD2 active, I/O 0x02F8, IRQ 3"},
                                           SioCase{.name = "NoChip",
                                                   .device3 = 0,
                                                   .device2 = 0,
                                                   .absent = true,
                                                   .expected = Concat(Probe("FF", "FF"), kProgramming),
                                                   .ld3 = "",
                                                   .ld2 = ""},
                                           // Only the exact value 1 means active.
                                           SioCase{.name = "Activate0x81",
                                                   .device3 = 0x81,
                                                   .device2 = 0x81,
                                                   .absent = false,
                                                   .expected = Concat(Probe("81", "81"), kProgramming),
                                                   .ld3 = "LD3 active, I/O 0x03F8, IRQ 4",
                                                   .ld2 = "LD2 active, I/O 0x02F8, IRQ 3"}),
                         [](const ::testing::TestParamInfo<SioCase> &info) { return std::string(info.param.name); });

// The first run finds both devices inactive and writes 01 to each activate register; the second
// reads those back and must write nothing.
TEST(SioSetup, SecondRunOnlyProbes) {
  RunBothWays(Scenario{}, [](Session &s) {
    s.Call("SioUartSetup");
    // Taken between the two runs, so that the first run's programming stays out of the comparison.
    size_t mark = s.platform().machine().TraceSize();
    s.Call("SioUartSetup");
    EXPECT_EQ(PortTrace(s, mark), Probe("01", "01"));
  });
}

TEST(SioSetup, DecodedTrace) {
  RunBothWays(Scenario{}, [](Session &s) {
    size_t mark = s.platform().machine().TraceSize();
    s.Call("SioUartSetup");
    const auto &trace = s.platform().machine().Trace();
    // Entries up to mark + 3 are indexed below, so a shorter trace has to stop here.
    ASSERT_GE(trace.size(), mark + 4);
    EXPECT_EQ(trace[mark].ToString(), "out8 0x004E <- 0x07  SIO index <- 0x07 (logical device)");
    EXPECT_EQ(trace[mark + 1].ToString(), "out8 0x004F <- 0x03  SIO 0x07 <- 0x03 (select LD3: primary 0x3F8)");
    // The entry skipped before this one is the write of index 0x30. The text names LD3 because the
    // data write at mark + 1 selected it.
    EXPECT_EQ(trace[mark + 3].ToString(), "in8  0x004F -> 0x00  SIO LD3 0x30 -> 0x00 (inactive)");
  });
}

}  // namespace
}  // namespace vantrel::test
