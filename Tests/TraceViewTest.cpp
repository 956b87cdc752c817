// The front end's trace view on small hand-made traces: what is folded, what is
// gathered, what a group choice keeps, and how the time of a start-up is split.
#include <gtest/gtest.h>

#include "Options.h"
#include "TraceView.h"

namespace vantrel::test {
namespace {

using sim::Part;
using sim::Register;
using sim::TraceEntry;
using sim::TraceKind;

constexpr uint64_t kUs = 1'000'000;  // ps

// A trace of back-to-back accesses, 1 µs each, starting at 10 µs. Entries carry the
// fields a device model gives them; their text is the describers'.
struct Builder {
  std::vector<TraceEntry> trace;
  uint64_t now = 10 * kUs;
  std::string note;
  // `times` accesses, as the machine keeps them: one entry each, or folded into one.
  Builder &Add(TraceEntry e, int times = 1, uint64_t took = kUs, bool folded = false) {
    e.width = e.width ? e.width : 1;
    for (int i = 0; i < (folded ? 1 : times); ++i) {
      e.start_ps = now;
      e.end_ps = now += took * (folded ? times : 1);
      e.count = folded ? uint32_t(times) : 1;
      trace.push_back(e);
    }
    return *this;
  }
  static TraceEntry Access(TraceKind kind, uint64_t port, uint8_t value, Part part, Register reg, uint32_t index = 0) {
    TraceEntry e;
    e.kind = kind, e.address = port, e.value = value, e.part = part, e.reg = reg, e.index = index;
    return e;
  }
  Builder &Lsr(uint8_t unit, uint8_t value, int times = 1, bool folded = false) {
    TraceEntry e = Access(TraceKind::IoRead, uint16_t(unit ? 0x2FD : 0x3FD), value, Part::Uart, Register::UartLsr,
                          unit ? 0x2F8 : 0x3F8);
    e.unit = unit;
    return Add(e, times, kUs, folded);
  }
  Builder &Thr(uint8_t unit, const std::string &bytes, bool lost = false) {
    for (char c : bytes) {
      TraceEntry e = Access(TraceKind::IoWrite, uint16_t(unit ? 0x2F8 : 0x3F8), uint8_t(c), Part::Uart,
                            Register::UartThr, unit ? 0x2F8 : 0x3F8);
      e.unit = unit;
      e.flags = lost ? sim::kTraceLost : 0;
      e.detail = 1;  // FIFOs on
      Add(e);
    }
    return *this;
  }
  Builder &Call(sim::ServiceId service, const std::string &text) {
    note = text;
    TraceEntry e;
    e.kind = TraceKind::Call;
    e.service = service;
    e.note = &note;
    e.start_ps = e.end_ps = now;
    trace.push_back(e);
    return *this;
  }
};

TEST(TraceView, FoldsRunsGathersTransmitBytesAndStampsEachLine) {
  for (bool folded : {false, true}) {
    SCOPED_TRACE(folded ? "folded by the machine" : "one entry per access");
    Builder b;
    b.Lsr(0, 0x00, 1270, folded).Lsr(0, 0x60);
    // Two UARTs written in turn, the secondary's FIFO full for the second byte.
    b.Thr(0, "H").Thr(1, "H").Thr(0, "i\n");
    b.Thr(1, "i", true).Call(sim::ServiceId::SmmLocateProtocol, "SmmLocateProtocol(x) -> Not Found");
    b.Lsr(0, 0x60);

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
    ASSERT_EQ(raw.size(), 1278u);
    EXPECT_EQ(raw[1269], "    1279.000  in8  0x03FD -> 0x00  primary 0x3F8 LSR -> 0x00 (transmitting)");
    EXPECT_EQ(raw[1270], "    1280.000  in8  0x03FD -> 0x60  primary 0x3F8 LSR -> 0x60 (THRE TEMT)");
    EXPECT_EQ(raw[1274], "    1284.000  out8 0x03F8 <- 0x0A  primary 0x3F8 THR <- 0x0A LF");
    EXPECT_EQ(raw[1275], "    1285.000  out8 0x02F8 <- 0x69  secondary 0x2F8 THR <- 0x69 'i' (FIFO full: lost)");
  }
}

TEST(TraceView, GroupChoiceKeepsItsGroupsAndFoldsOnlyNeighbours) {
  Builder b;
  b.Add(Builder::Access(TraceKind::IoWrite, 0x70, 0x7A, Part::Cmos, Register::CmosIndex));
  b.Add(Builder::Access(TraceKind::IoRead, 0x71, 0xFF, Part::Cmos, Register::CmosData, 0x7A));
  TraceEntry sio = Builder::Access(TraceKind::IoRead, 0x4F, 0x00, Part::SuperIo, Register::SioData, 0x30);
  sio.detail = 3;  // LD3 selected
  b.Add(sio);
  b.Add(Builder::Access(TraceKind::IoRead, 0x71, 0xFF, Part::Cmos, Register::CmosData, 0x7A), 2);
  const auto lines = cli::FormatTrace(b.trace, 0, 10 * kUs, cli::ParseTraceChoice("cmos"));
  // The SIO read between the two runs is left out of the view and keeps them apart.
  const std::vector<std::string> want = {
      "       0.000  out8 0x0070 <- 0x7A  CMOS index 0x7A",
      "       1.000  in8  0x0071 -> 0xFF  CMOS[0x7A]",
      "       3.000  in8  0x0071 -> 0xFF  CMOS[0x7A]  ×2, 2 µs",
  };
  EXPECT_EQ(lines, want);
  EXPECT_EQ(cli::FormatTrace(b.trace, 0, 10 * kUs, cli::ParseTraceChoice("sio")),
            std::vector<std::string>{"       2.000  in8  0x004F -> 0x00  SIO LD3 0x30 -> 0x00 (inactive)"});
  EXPECT_TRUE(cli::FormatTrace(b.trace, 0, 0, cli::ParseTraceChoice("timer,pci")).empty());
  EXPECT_EQ(cli::FormatTrace(b.trace, 0, 0, cli::ParseTraceChoice("raw,sio")).size(), 1u);
  EXPECT_THROW(cli::ParseTraceChoice("uart,disk"), cli::UsageError);
}

// The phases come from the entries' parts and registers, whatever their ports and
// words: here every device sits at a port no board uses, and the text is not read.
// Accesses to ports no device decodes, inside a message's output and after it: a phase
// of their own, never part of a message or of the rest.
TEST(TraceView, StartUpTimeIsSplitIntoPhasesThatAddUp) {
  Builder b;
  b.Add(Builder::Access(TraceKind::IoWrite, 0x1E, 0x07, Part::SuperIo, Register::SioIndex), 4);
  TraceEntry lcr = Builder::Access(TraceKind::IoRead, 0x1003, 0x00, Part::Uart, Register::UartLcr);
  b.Add(lcr, 3);
  b.Add(Builder::Access(TraceKind::IoWrite, 0x170, 0x6F, Part::Cmos, Register::CmosIndex));
  TraceEntry mode = Builder::Access(TraceKind::MmioRead, 0xE00000FC, 0x00, Part::PciExpress, Register::PlatformMode);
  mode.index = 0xFC;
  b.Add(mode, 1, kUs / 4);
  for (const char *text : {"ok\r\n"}) {
    for (const char *c = text; *c; ++c) {
      TraceEntry thr = Builder::Access(TraceKind::IoWrite, 0x1000, uint8_t(*c), Part::Uart, Register::UartThr);
      b.Add(thr);
      thr.unit = 1, thr.address = 0x1100;
      b.Add(thr);
      b.Add(Builder::Access(TraceKind::IoWrite, 0x2E8, uint8_t(*c), Part::None, Register::None));
    }
  }
  b.Add(Builder::Access(TraceKind::IoRead, 0x1005, 0x00, Part::Uart, Register::UartLsr), 10, kUs, true);
  b.Add(Builder::Access(TraceKind::IoRead, 0x2ED, 0xFF, Part::None, Register::None), 2);
  b.Add(Builder::Access(TraceKind::IoRead, 0x1808, 0x00, Part::PmTimer, Register::PmTimer), 2);
  const uint64_t total = b.now - 10 * kUs;
  const auto phases = cli::SplitTime(b.trace, 0, b.trace.size(), total);
  std::vector<std::pair<std::string, uint64_t>> got;
  uint64_t sum = 0;
  for (const auto &p : phases) got.push_back({p.name, p.ps}), sum += p.ps;
  const std::vector<std::pair<std::string, uint64_t>> want = {{"Super I/O set-up", 4 * kUs},
                                                              {"UART set-up", 3 * kUs},
                                                              {"message \"ok\"", 18 * kUs + kUs / 4},
                                                              {"timer measurement", 2 * kUs},
                                                              {"accesses to ports where no device answers", 6 * kUs},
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
