// The machine's trace: identical events back to back share one entry, a mark starts a
// new one, the text is made from the fields, and a run-away module is stopped with a
// bounded trace.
#include <gtest/gtest.h>

#include "Machine.h"
#include "TraceView.h"

namespace vantrel::test {
namespace {

using sim::Machine;
using sim::TraceKind;

TEST(Trace, IdenticalEventsBackToBackShareOneEntry) {
  Machine m;
  unsigned seen = 0;
  m.AddObserver([&](const sim::TraceEntry &) { ++seen; });
  for (int i = 0; i < 3; ++i) m.In(0x80, 1);
  m.Out(0x80, 1, 0x12);
  const size_t mark = m.TraceSize();
  m.Out(0x80, 1, 0x12);  // after a mark: an entry of its own
  m.Advance(5);
  m.Out(0x80, 1, 0x12);  // not back to back: another
  ASSERT_EQ(m.Trace().size(), 4u);
  EXPECT_EQ(mark, 2u);
  EXPECT_EQ(m.Trace()[0].count, 3u);
  EXPECT_EQ(m.Trace()[0].end_ps - m.Trace()[0].start_ps, 3'000'000u);
  EXPECT_EQ(m.Trace()[0].EachPs(), 1'000'000u);
  EXPECT_EQ(m.Trace()[1].count, 1u);
  EXPECT_EQ(m.Trace()[2].count, 1u);
  EXPECT_EQ(m.Trace()[3].start_ps, 5'000'005u);
  EXPECT_EQ(m.Events(), 6u);
  EXPECT_EQ(seen, 6u) << "observers see every event";
  // The view folds what is the same event, kept apart or not.
  cli::TraceChoice all = cli::ParseTraceChoice("");
  EXPECT_EQ(cli::FormatTrace(m.Trace(), 0, 0, all),
            (std::vector<std::string>{"       0.000  in8  0x0080 -> 0xFF  (no device)  ×3, 3 µs",
                                      "       3.000  out8 0x0080 <- 0x12  (no device)  ×3, 3 µs"}));
  EXPECT_EQ(cli::FormatTrace(m.Trace(), 0, 0, cli::ParseTraceChoice("raw"))[2],
            "       2.000  in8  0x0080 -> 0xFF  (no device)");
}

TEST(Trace, CallsKeepTheirServiceAndWords) {
  Machine m;
  m.RecordCall(sim::ServiceId::SmmLocateProtocol, "SmmLocateProtocol(x) -> Not Found");
  m.RecordCall(sim::ServiceId::SmmLocateProtocol, "SmmLocateProtocol(x) -> Not Found");
  m.RecordCall(sim::ServiceId::SmmFreePool, "SmmFreePool(SMRAM+0x10) -> Success");
  ASSERT_EQ(m.Trace().size(), 2u);
  EXPECT_EQ(m.Trace()[0].count, 2u);
  EXPECT_EQ(m.Trace()[0].service, sim::ServiceId::SmmLocateProtocol);
  EXPECT_EQ(m.Trace()[1].ToString(), "call SmmFreePool(SMRAM+0x10) -> Success");
}

// A run that goes on and on keeps its first 4,000,000 entries and is stopped after
// 20,000,000 events: the trace of a run-away module stays within a few hundred MB.
TEST(Trace, RunAwayModuleIsStoppedWithABoundedTrace) {
  Machine m;
  std::string stopped;
  try {
    for (;;) {
      m.In(0x80, 1);
      m.In(0x84, 1);
    }
  } catch (const sim::StuckError &e) {
    stopped = e.what();
  }
  EXPECT_EQ(stopped, "the module is stuck: more than 20000000 accesses (last: in8  0x0080 -> 0xFF  (no device))");
  EXPECT_EQ(m.Trace().size(), 4'000'000u);
  EXPECT_EQ(m.Events(), 20'000'001u);
  EXPECT_EQ(m.Dropped(), 16'000'000u);
  EXPECT_EQ(m.Trace().back().address, 0x84u);
}

// Once the trace is full the events it drops are still compared with the one before:
// the same access a million times in a row stops the run there, not at 20,000,000.
TEST(Trace, RepeatsPastAFullTraceAreStillStopped) {
  Machine m;
  for (int i = 0; i < 2'000'000; ++i) {
    m.In(0x80, 1);
    m.In(0x84, 1);
  }
  ASSERT_EQ(m.Trace().size(), 4'000'000u);
  std::string stopped;
  try {
    for (;;) m.In(0x80, 1);
  } catch (const sim::StuckError &e) {
    stopped = e.what();
  }
  EXPECT_EQ(stopped, "the module is stuck: the same access 1000000 times in a row (in8  0x0080 -> 0xFF  (no device))");
  EXPECT_EQ(m.Events(), 5'000'001u);
  EXPECT_EQ(m.Dropped(), 1'000'000u);
}

}  // namespace
}  // namespace vantrel::test
