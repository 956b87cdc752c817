// Assertions: the line on the console whatever the levels, then the breakpoint (or, in
// a build with the halt-loop bit instead, the halt loop that only an outside agent
// ends); nothing of it on the debug message protocol; and the null-format check.
//
// The module's headers first: Base.h defines NULL its own way.
#include "Library/DebugLib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BothEngines.h"
#include "SessionHelpers.h"

namespace vantrel::test {
namespace {

using Slot = sim::DebugProvider::Slot;

bool IsUartData(const sim::TraceEntry &e) { return e.IsTransmit(); }
bool IsBreakpoint(const sim::TraceEntry &e) { return e.cpu == sim::CpuEvent::Breakpoint; }

const char *const kNullFormatLine = "ASSERT [Vantrel] DebugLib(117): Format != ((void *) 0)\r\n";

// Console level 0 and a provider that admits everything: the line still reaches both
// UARTs, the protocol sees nothing of it, then comes the breakpoint and the return.
TEST(Assert, LineOnConsoleOnlyThenBreakpoint) {
  vantrel::test::RunBothWays(Board(true, 0xFFFFFFFF, 0), [&](Session &s) {
    StartConsoleAndTables(s);
    sim::Machine &machine = s.platform().machine();
    // A first message caches the console level 0 and shows it shuts the console.
    s.Call("DebugPrint", {DEBUG_ERROR, Text(s, "quiet\n")});
    ASSERT_EQ(Console(s, 0), "");
    ASSERT_EQ(Provider(s).Messages(), std::vector<std::string>{"quiet\r\n"});
    const size_t calls_before = Provider(s).Calls().size();
    const size_t mark = machine.TraceSize();

    s.Call("DebugAssert", {Text(s, "SmmHobLib"), 50, Text(s, "mSmmHobLibHobList != ((void *) 0)")});

    const std::string line = "ASSERT [Vantrel] SmmHobLib(50): mSmmHobLibHobList != ((void *) 0)\r\n";
    EXPECT_EQ(Console(s, 0), line);
    EXPECT_EQ(Console(s, 1), line);
    EXPECT_EQ(Provider(s).Calls().size(), calls_before) << "no lookup, no mask query, no text";
    EXPECT_EQ(machine.Breakpoints(), 1u);

    // The breakpoint follows the last byte of the line and ends the assertion's work.
    const auto &trace = machine.Trace();
    size_t last_data = 0, breakpoint = 0;
    for (size_t i = mark; i < trace.size(); ++i) {
      if (IsUartData(trace[i])) last_data = i;
      if (IsBreakpoint(trace[i])) breakpoint = i;
    }
    EXPECT_GT(breakpoint, last_data);
    EXPECT_EQ(breakpoint, trace.size() - 1);
  });
}

// An assertion line longer than 255 characters is cut to 255 on both UARTs, line feed
// and all.
TEST(Assert, LongLineIsCutTo255OnBothUarts) {
  std::string description;
  for (int i = 0; i < 300; ++i) description += char('a' + i % 26);
  vantrel::test::RunBothWays(Board(false, 0, 0xFFFFFFFF), [&](Session &s) {
    StartConsoleAndTables(s);
    s.Call("DebugAssert", {Text(s, "SmmHobLib"), 50, Text(s, description)});
    const std::string cut = ("ASSERT [Vantrel] SmmHobLib(50): " + description).substr(0, 255);
    EXPECT_EQ(Console(s, 0), cut);
    EXPECT_EQ(Console(s, 1), cut);
  });
}

// A null format: the debug library's own assertion line (assertions on), and in every
// build nothing sent to either sink, while both filters are still asked.
TEST(Assert, NullFormatIsReportedAndNothingIsSent) {
  struct NullCase {
    const char *variant;
    std::string console;
    uint64_t breakpoints;
  };
  const NullCase cases[] = {{"", kNullFormatLine, 1}, {"noassert", "", 0}};
  for (const NullCase &c : cases) {
    SCOPED_TRACE(std::string("variant '") + c.variant + "'");
    vantrel::test::RunBothWays(
        Board(true, 0xFFFFFFFF, 0xFFFFFFFF),
        [&](Session &s) {
          StartConsoleAndTables(s);
          sim::Machine &machine = s.platform().machine();
          const size_t mark = machine.TraceSize();
          s.Call("DebugPrint", {DEBUG_ERROR, 0});
          EXPECT_EQ(Console(s, 0), c.console);
          EXPECT_EQ(Console(s, 1), c.console);
          EXPECT_EQ(machine.Breakpoints(), c.breakpoints);
          const auto &calls = Provider(s).Calls();
          ASSERT_EQ(calls.size(), 1u);
          EXPECT_EQ(calls[0].slot, Slot::GetLevelMask);
          EXPECT_EQ(*s.Variable<BOOLEAN>("mDebugLevelFromCmos"), TRUE) << "the console level was queried";
          const auto &trace = machine.Trace();
          size_t first_level_read = trace.size();
          for (size_t i = mark; i < trace.size(); ++i)
            if (trace[i].kind == sim::TraceKind::IoWrite && trace[i].reg == sim::Register::CmosIndex &&
                trace[i].value == 0x7A) {
              first_level_read = i;
              break;
            }
          EXPECT_GT(first_level_read, calls[0].trace_index);
          EXPECT_LT(first_level_read, trace.size());

          // The routine is usable afterwards: a proper message goes out as usual.
          s.Call("DebugPrint", {DEBUG_ERROR, Text(s, "next\n")});
          EXPECT_EQ(Console(s, 0), c.console + "next\r\n");
          EXPECT_EQ(Provider(s).Messages(), std::vector<std::string>{"next\r\n"});
        },
        c.variant);
  }
}

// Property mask 0x3F, both endings set: the breakpoint, never the halt loop.
TEST(Assert, BreakpointTakesPrecedenceOverTheHaltLoop) {
  vantrel::test::RunBothWays(
      Board(false, 0, 0xFFFFFFFF),
      [&](Session &s) {
        StartConsoleAndTables(s);
        sim::Machine &machine = s.platform().machine();
        const size_t mark = machine.TraceSize();
        s.Call("DebugAssert", {Text(s, "Halt"), 7, Text(s, "FALSE")});
        EXPECT_EQ(Console(s, 0), "ASSERT [Vantrel] Halt(7): FALSE\r\n");
        EXPECT_EQ(machine.Breakpoints(), 1u);
        const auto trace = TraceSince(s, mark);
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.back().cpu, sim::CpuEvent::Breakpoint) << "nothing after the breakpoint";
        for (const auto &e : trace) {
          EXPECT_NE(e.reg, sim::Register::Delay) << e.ToString();
          EXPECT_NE(e.cpu, sim::CpuEvent::Pause) << e.ToString();
        }
      },
      "haltbreak");
}

// Property mask 0x2F (halt loop instead of breakpoint): the assertion enters the halt
// loop. The test's outside agent counts its pauses and then ends it by writing the loop
// index found by name, after which the assertion returns.
TEST(Assert, HaltLoopBuildSpinsUntilAnOutsideAgentEndsIt) {
  constexpr uint64_t kPausesBeforeRelease = 100;
  // A provider whose ReportCheckpoint fails changes nothing: the loop goes on alike.
  enum class Checkpoint { Reported, Fails, NoProvider };
  for (Checkpoint checkpoint : {Checkpoint::Reported, Checkpoint::Fails, Checkpoint::NoProvider}) {
    const bool provider = checkpoint != Checkpoint::NoProvider;
    SCOPED_TRACE(!provider                            ? "without a provider"
                 : checkpoint == Checkpoint::Reported ? "with a provider"
                                                      : "with a provider whose ReportCheckpoint fails");
    sim::Scenario board = Board(provider, 0xFFFFFFFF, 0xFFFFFFFF);
    if (checkpoint == Checkpoint::Fails) board.faults["DebugMessage.ReportCheckpoint"] = EFI_DEVICE_ERROR;
    vantrel::test::RunBothWays(
        board,
        [&](Session &s) {
          StartConsoleAndTables(s);
          sim::Machine &machine = s.platform().machine();
          const uint64_t file = Text(s, "Halt"), description = Text(s, "FALSE");

          bool looping = false;
          uint64_t pauses = 0;
          machine.AddObserver([&](const sim::TraceEntry &e) {
            if (e.kind == sim::TraceKind::IoWrite && e.reg == sim::Register::Display) looping = true;
            if (looping && e.cpu == sim::CpuEvent::Pause && ++pauses == kPausesBeforeRelease)
              *s.Variable<UINTN>("mCpuDeadLoopIndex") = 1;
          });

          const size_t mark = machine.TraceSize();
          s.Call("DebugAssert", {file, 7, description});
          EXPECT_EQ(Console(s, 0), "ASSERT [Vantrel] Halt(7): FALSE\r\n");
          EXPECT_EQ(machine.Breakpoints(), 0u);

          // After the line: the delay reads, the checkpoint report, the two checkpoint
          // writes, then pauses only until the agent's write.
          const auto &trace = machine.Trace();
          size_t i = mark;
          auto delay_read = [&](size_t i) {
            return trace[i].kind == sim::TraceKind::IoRead && trace[i].reg == sim::Register::Delay;
          };
          while (i < trace.size() && !delay_read(i)) ++i;
          size_t delay_reads = 0;
          for (; i < trace.size() && delay_read(i); ++i) {
            EXPECT_EQ(trace[i].width, 1);
            delay_reads += trace[i].count;
          }
          EXPECT_EQ(delay_reads, 200000u);
          ASSERT_LT(i + 1, trace.size());
          EXPECT_EQ(trace[i].kind, sim::TraceKind::Call);
          EXPECT_EQ(trace[i].service, sim::ServiceId::SmmLocateProtocol);
          EXPECT_EQ(trace[i].Text().rfind("SmmLocateProtocol(gSmmDebugMessageProtocolGuid)", 0), 0u) << trace[i].Text();
          ++i;
          if (provider) {
            EXPECT_EQ(trace[i].service, sim::ServiceId::DbgReportCheckpoint);
            EXPECT_EQ(trace[i].Text(), checkpoint == Checkpoint::Reported
                                           ? "DebugMessage.ReportCheckpoint(0xD4, code address) -> Success"
                                           : "DebugMessage.ReportCheckpoint -> Device Error (injected)");
            ++i;
          }
          ASSERT_LT(i + 1, trace.size());
          EXPECT_EQ(trace[i].kind, sim::TraceKind::IoWrite);
          EXPECT_EQ(trace[i].address, 0xCB0u);
          EXPECT_EQ(trace[i].width, 1);
          EXPECT_EQ(trace[i].value, 0xD2u);
          ++i;
          EXPECT_EQ(trace[i].kind, sim::TraceKind::IoWrite);
          EXPECT_EQ(trace[i].address, 0xE8u);
          EXPECT_EQ(trace[i].width, 4);
          EXPECT_EQ(trace[i].value, 0x4C6F6F70u);
          EXPECT_NE(trace[i].Text().find("\"pooL\""), std::string::npos) << trace[i].Text();
          ++i;
          uint64_t pauses_seen = 0;
          for (; i < trace.size(); ++i) {
            EXPECT_EQ(trace[i].cpu, sim::CpuEvent::Pause);
            pauses_seen += trace[i].count;
          }
          EXPECT_EQ(pauses_seen, kPausesBeforeRelease);

          if (checkpoint == Checkpoint::Reported) {
            const auto &calls = Provider(s).Calls();
            ASSERT_EQ(calls.size(), 1u) << "the assertion line itself never reaches the protocol";
            EXPECT_EQ(calls[0].slot, Slot::ReportCheckpoint);
            EXPECT_EQ(calls[0].code, 0xD4);
            // The value is the return address of the halt loop's call in DebugAssert.
            const uint64_t assert_code = s.Symbol("DebugAssert");
            EXPECT_GT(calls[0].value, assert_code);
            EXPECT_LT(calls[0].value, assert_code + 0x400);
          }
        },
        "halt");
  }
}

// The loop index is set on every entry: a second halt in the same session spins again
// until the agent ends it, just like the first.
TEST(Assert, SecondHaltSpinsAgain) {
  constexpr uint64_t kPausesBeforeRelease = 50;
  vantrel::test::RunBothWays(
      Board(false, 0, 0xFFFFFFFF),
      [&](Session &s) {
        StartConsoleAndTables(s);
        sim::Machine &machine = s.platform().machine();
        const uint64_t file = Text(s, "Halt"), description = Text(s, "FALSE");
        std::vector<uint64_t> pauses;  // per halt
        machine.AddObserver([&](const sim::TraceEntry &e) {
          if (e.kind == sim::TraceKind::IoWrite && e.reg == sim::Register::Display) pauses.push_back(0);
          if (!pauses.empty() && e.cpu == sim::CpuEvent::Pause && ++pauses.back() == kPausesBeforeRelease)
            *s.Variable<UINTN>("mCpuDeadLoopIndex") = 1;
        });
        s.Call("DebugAssert", {file, 7, description});
        s.Call("DebugAssert", {file, 8, description});
        EXPECT_EQ(pauses, (std::vector<uint64_t>{kPausesBeforeRelease, kPausesBeforeRelease}));
      },
      "halt");
}

}  // namespace
}  // namespace vantrel::test
