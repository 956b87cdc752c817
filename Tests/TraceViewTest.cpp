// The front end's trace view on small hand-made traces: what is folded, what is
// gathered, what a group choice keeps, and how the time of a start-up is split.
#include <gtest/gtest.h>

#include "Options.h"
#include "TraceView.h"

namespace vantrel::test {
namespace {

using sim::TraceEntry;
using sim::TraceKind;

constexpr uint64_t kUs = 1'000'000;  // ps

// A trace of back-to-back accesses, 1 µs each, starting at 10 µs.
struct Builder {
  std::vector<TraceEntry> trace;
  uint64_t now = 10 * kUs;
  Builder &Io(TraceKind kind, uint16_t port, uint8_t value, std::string text, int times = 1, uint64_t took = kUs) {
    for (int i = 0; i < times; ++i) {
      TraceEntry e{kind, port, 1, value, text};
      e.start_ps = now;
      e.end_ps = now += took;
      trace.push_back(e);
    }
    return *this;
  }
  Builder &Thr(uint16_t port, const std::string &name, const std::string &bytes, bool lost = false) {
    for (char c : bytes)
      Io(TraceKind::IoWrite, port, uint8_t(c), name + " THR <- x" + (lost ? " (FIFO full: lost)" : ""));
    return *this;
  }
  Builder &Call(const std::string &text) {
    TraceEntry e{TraceKind::Call, 0, 0, 0, text};
    e.start_ps = e.end_ps = now;
    trace.push_back(e);
    return *this;
  }
};

TEST(TraceView, FoldsRunsGathersTransmitBytesAndStampsEachLine) {
  Builder b;
  b.Io(TraceKind::IoRead, 0x3FD, 0x00, "primary 0x3F8 LSR -> 0x00 (transmitting)", 1270)
      .Io(TraceKind::IoRead, 0x3FD, 0x60, "primary 0x3F8 LSR -> 0x60 (THRE TEMT)");
  // Two UARTs written in turn, the secondary's FIFO full for the second byte.
  b.Thr(0x3F8, "primary 0x3F8", "H").Thr(0x2F8, "secondary 0x2F8", "H").Thr(0x3F8, "primary 0x3F8", "i\n");
  b.Thr(0x2F8, "secondary 0x2F8", "i", true).Call("SmmLocateProtocol(x) -> Not Found");
  b.Io(TraceKind::IoRead, 0x3FD, 0x60, "primary 0x3F8 LSR -> 0x60 (THRE TEMT)");

  cli::TraceChoice all = cli::ParseTraceChoice("");
  const auto lines = cli::FormatTrace(b.trace, 0, 0, all);
  const std::vector<std::string> want = {
      "      10.000  in8  0x03FD -> 0x00  primary 0x3F8 LSR -> 0x00 (transmitting)  ×1270, 1.27 ms",
      "    1280.000  in8  0x03FD -> 0x60  primary 0x3F8 LSR -> 0x60 (THRE TEMT)",
      "    1281.000  primary 0x3F8 THR <- \"Hi\\n\"  (3 bytes, 5 µs)",
      "    1281.000  secondary 0x2F8 THR <- \"Hi\"  (2 bytes, 1 lost, 5 µs)",
      "    1286.000  call SmmLocateProtocol(x) -> Not Found",
      "    1286.000  in8  0x03FD -> 0x60  primary 0x3F8 LSR -> 0x60 (THRE TEMT)",
  };
  EXPECT_EQ(lines, want);

  // Raw: one line per access, the same stamps.
  const auto raw = cli::FormatTrace(b.trace, 0, 0, cli::ParseTraceChoice("raw"));
  EXPECT_EQ(raw.size(), b.trace.size());
  EXPECT_EQ(raw[1270], "    1280.000  in8  0x03FD -> 0x60  primary 0x3F8 LSR -> 0x60 (THRE TEMT)");
}

TEST(TraceView, GroupChoiceKeepsItsGroupsAndFoldsOnlyNeighbours) {
  Builder b;
  b.Io(TraceKind::IoWrite, 0x70, 0x7A, "CMOS index 0x7A").Io(TraceKind::IoRead, 0x71, 0xFF, "CMOS[0x7A]");
  b.Io(TraceKind::IoRead, 0x4F, 0x00, "SIO LD3 0x30 -> 0x00 (inactive)");
  b.Io(TraceKind::IoRead, 0x71, 0xFF, "CMOS[0x7A]").Io(TraceKind::IoRead, 0x71, 0xFF, "CMOS[0x7A]");
  const auto lines = cli::FormatTrace(b.trace, 0, 10 * kUs, cli::ParseTraceChoice("cmos"));
  // The SIO read between the two runs is left out of the view and keeps them apart.
  const std::vector<std::string> want = {
      "       0.000  out8 0x0070 <- 0x7A  CMOS index 0x7A",
      "       1.000  in8  0x0071 -> 0xFF  CMOS[0x7A]",
      "       3.000  in8  0x0071 -> 0xFF  CMOS[0x7A]  ×2, 2 µs",
  };
  EXPECT_EQ(lines, want);
  EXPECT_TRUE(cli::FormatTrace(b.trace, 0, 0, cli::ParseTraceChoice("timer,pci")).empty());
  EXPECT_EQ(cli::FormatTrace(b.trace, 0, 0, cli::ParseTraceChoice("raw,sio")).size(), 1u);
  EXPECT_THROW(cli::ParseTraceChoice("uart,disk"), cli::UsageError);
}

// The primary UART where a board moved it (0x2E8), and writes to a port no device
// decodes: a phase of their own, never part of a message's output or of the rest.
TEST(TraceView, StartUpTimeIsSplitIntoPhasesThatAddUp) {
  Builder b;
  b.Io(TraceKind::IoWrite, 0x4E, 0x07, "SIO index <- 0x07", 4);
  b.Io(TraceKind::IoRead, 0x2EB, 0x00, "primary 0x2E8 LCR -> 0x00", 3);
  b.Io(TraceKind::IoWrite, 0x70, 0x6F, "CMOS index 0x6F");
  b.Io(TraceKind::MmioRead, 0xFC, 0x00, "PCI 00:00.0 [0x0FC] (platform mode)", 1, kUs / 4);
  b.Thr(0x2E8, "primary 0x2E8", "ok\r\n").Io(TraceKind::IoWrite, 0x3F8, 0x6F, "(no device)", 3);
  b.Thr(0x2F8, "secondary 0x2F8", "ok\r\n");
  b.Io(TraceKind::IoRead, 0x2ED, 0x00, "primary 0x2E8 LSR -> 0x00 (transmitting)", 10);
  b.Io(TraceKind::IoWrite, 0x3F8, 0x6F, "(no device)", 2);
  b.Io(TraceKind::IoRead, 0x508, 0x00, "PM_TMR count=0x000000", 2);
  const uint64_t total = b.now - 10 * kUs;
  const auto phases = cli::SplitTime(b.trace, 0, b.trace.size(), total);
  std::vector<std::pair<std::string, uint64_t>> got;
  uint64_t sum = 0;
  for (const auto &p : phases) got.push_back({p.name, p.ps}), sum += p.ps;
  const std::vector<std::pair<std::string, uint64_t>> want = {{"Super I/O set-up", 4 * kUs},
                                                              {"UART set-up", 3 * kUs},
                                                              {"message \"ok\"", 18 * kUs + kUs / 4},
                                                              {"timer measurement", 2 * kUs},
                                                              {"accesses to ports where no device answers", 5 * kUs},
                                                              {"CMOS, service calls and the rest", kUs}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(sum, total);
}

TEST(TraceView, DurationsReadAsPeopleSayThem) {
  const std::pair<uint64_t, const char *> cases[] = {
      {0, "0 ns"}, {250'000, "250 ns"}, {27 * kUs, "27 µs"}, {1'270 * kUs, "1.27 ms"}, {2'500'000 * kUs, "2.5 s"}};
  for (auto [ps, text] : cases) EXPECT_EQ(cli::Duration(ps), text) << ps;
  EXPECT_EQ(cli::Micros(1'234'567'890), "1234.567");
}

}  // namespace
}  // namespace vantrel::test
