// The console error level: read once from CMOS bytes 0x7A..0x7D through the index and
// data ports, cached for the rest of the load, or taken from a non-zero built-in
// default without touching CMOS at all.
//
// The module's headers first: Base.h defines NULL its own way.
#include "Library/DebugLib.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "BothEngines.h"
#include "SessionHelpers.h"

namespace vantrel::test {
namespace {

uint32_t Level(Session &s) { return uint32_t(s.Call("GetDebugPrintErrorLevel")); }

// Exactly: index 0x7A to port 0x70, read 0x71, ... up to 0x7D, as the only entries.
void ExpectCmosLevelRead(const std::vector<sim::TraceEntry> &trace, size_t from, const std::array<uint8_t, 4> &bytes) {
  ASSERT_EQ(trace.size() - from, 8u) << "the first call makes exactly eight port accesses";
  for (unsigned i = 0; i < 4; ++i) {
    const sim::TraceEntry &index = trace[from + 2 * i], &data = trace[from + 2 * i + 1];
    SCOPED_TRACE("CMOS byte " + std::to_string(i));
    EXPECT_EQ(index.kind, sim::TraceKind::IoWrite);
    EXPECT_EQ(index.address, 0x70u);
    EXPECT_EQ(index.width, 1);
    EXPECT_EQ(index.value, uint64_t(kCmosConsoleLevel + i)) << "bit 7 of the index stays clear";
    EXPECT_EQ(data.kind, sim::TraceKind::IoRead);
    EXPECT_EQ(data.address, 0x71u);
    EXPECT_EQ(data.width, 1);
    EXPECT_EQ(data.value, bytes[i]);
  }
}

struct CmosCase {
  const char *name;
  std::array<uint8_t, 4> bytes;
  uint32_t level;
};

TEST(ConsoleLevel, ReadOnceFromCmosThenCached) {
  const CmosCase cases[] = {
      {"error and info", {0x40, 0x00, 0x00, 0x80}, uint32_t(DEBUG_ERROR | DEBUG_INFO)},
      {"all ones", {0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu},
      {"all zero", {0x00, 0x00, 0x00, 0x00}, 0u},
      {"byte order", {0x11, 0x22, 0x33, 0x44}, 0x44332211u},
  };
  for (const CmosCase &c : cases) {
    SCOPED_TRACE(c.name);
    vantrel::test::RunBothWays(WithCmosLevel(c.bytes), [&](Session &s) {
      sim::Machine &machine = s.platform().machine();
      EXPECT_EQ(*s.Variable<UINT32>("mDebugLevelDefault"), 0u);
      EXPECT_EQ(*s.Variable<BOOLEAN>("mDebugLevelFromCmos"), FALSE);

      const size_t mark = machine.TraceSize();
      EXPECT_EQ(Level(s), c.level);
      ExpectCmosLevelRead(machine.Trace(), mark, c.bytes);
      EXPECT_EQ(*s.Variable<UINT32>("mDebugLevelCache"), c.level);
      EXPECT_EQ(*s.Variable<BOOLEAN>("mDebugLevelFromCmos"), TRUE);

      // Later calls, a zero level included, answer from the cache without a port access.
      const size_t after_first = machine.TraceSize();
      const uint64_t ports = machine.PortAccesses();
      EXPECT_EQ(Level(s), c.level);
      EXPECT_EQ(Level(s), c.level);
      EXPECT_EQ(machine.TraceSize(), after_first);
      EXPECT_EQ(machine.PortAccesses(), ports);
    });
  }
}

TEST(ConsoleLevel, CmosChangedAfterFirstReadIsNotSeen) {
  const std::array<uint8_t, 4> first = {0x40, 0x00, 0x00, 0x80};
  vantrel::test::RunBothWays(WithCmosLevel(first), [&](Session &s) {
    sim::Machine &machine = s.platform().machine();
    EXPECT_EQ(Level(s), uint32_t(DEBUG_ERROR | DEBUG_INFO));

    // Another agent rewrites the four bytes through the CMOS ports and reads one back.
    for (uint8_t i = 0; i < 4; ++i) {
      machine.Out(0x70, 1, kCmosConsoleLevel + i);
      machine.Out(0x71, 1, 0xFF);
    }
    machine.Out(0x70, 1, kCmosConsoleLevel);
    ASSERT_EQ(machine.In(0x71, 1), 0xFFu);

    const size_t mark = machine.TraceSize();
    EXPECT_EQ(Level(s), uint32_t(DEBUG_ERROR | DEBUG_INFO));
    EXPECT_EQ(machine.TraceSize(), mark) << "no port access after the first call";
  });
}

// Built with a non-zero default: every call returns it and CMOS is never read, even
// when CMOS holds a different level or none at all.
TEST(ConsoleLevel, NonZeroDefaultNeverReadsCmos) {
  for (const auto &bytes : {std::array<uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}, std::array<uint8_t, 4>{0, 0, 0, 0}}) {
    SCOPED_TRACE("CMOS byte 0x7A = " + std::to_string(bytes[0]));
    vantrel::test::RunBothWays(
        WithCmosLevel(bytes),
        [&](Session &s) {
          sim::Machine &machine = s.platform().machine();
          EXPECT_EQ(*s.Variable<UINT32>("mDebugLevelDefault"), 0x80000040u);
          const size_t mark = machine.TraceSize();
          for (int call = 0; call < 3; ++call) EXPECT_EQ(Level(s), 0x80000040u);
          EXPECT_EQ(machine.TraceSize(), mark);
          EXPECT_EQ(machine.PortAccesses(), 0u);
          EXPECT_EQ(*s.Variable<BOOLEAN>("mDebugLevelFromCmos"), FALSE);
          EXPECT_EQ(*s.Variable<UINT32>("mDebugLevelCache"), 0x80000040u);
        },
        "leveldefault");
  }
}

}  // namespace
}  // namespace vantrel::test
