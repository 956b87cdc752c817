// The timer library's constructor: the frequency HOB when there is one, else the
// measurement against the ACPI PM timer, checked access by access on the trace.
//
// Resolution of the measurement. The window is 363 PM timer ticks (3.579545 MHz), but
// the first count may have been read anywhere inside its tick (up to one tick less)
// and the end is seen only at the next poll (up to one poll period late; a poll is one
// port read plus a pause, 1.1 us of simulated time, 3.94 ticks). With TSC reads
// truncated to whole ticks (one TSC tick each way), the result lies within
//   [362 * 9861 / 3579545 * hz - 9861, (363 + 3.94) * 9861 / 3579545 * hz + 9861],
// that is -0.28 % ... +1.08 % of the TSC rate, in steps of 9861 Hz. On the simulated
// board the polls fall at fixed 1.1 us steps after the first read, so every run ends
// after 92 polls (102.21 us) and measures 1.00789 times the TSC rate.
#include "Guids.h"
#include "Uefi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BothEngines.h"
#include "Sim/HobList.h"
#include "Machine.h"
#include "SessionHelpers.h"

namespace vantrel::test {
namespace {

using sim::CpuEvent;
using sim::HobListBuilder;
using sim::Machine;
using sim::Scenario;
using sim::TraceEntry;
using sim::TraceKind;

constexpr uint16_t kPmTimer = 0x508;
constexpr uint32_t kWindow = 363, kScale = 9861;
constexpr double kPmHz = 3'579'545.0;

uint64_t Frequency(Session &s) { return *s.Variable<uint64_t>("mPerformanceCounterFrequency"); }

size_t PmReads(Session &s) {
  size_t n = 0;
  for (const auto &e : s.platform().machine().Trace())
    if (e.kind == TraceKind::IoRead && e.part == sim::Part::PmTimer) n += e.count;
  return n;
}

bool Is(const TraceEntry &e, CpuEvent event) { return e.kind == TraceKind::Cpu && e.cpu == event; }
bool IsPmRead(const TraceEntry &e) {
  return e.kind == TraceKind::IoRead && e.part == sim::Part::PmTimer && e.width == 4;
}

// The measurement as it shows on the trace.
struct Measurement {
  uint32_t first_count = 0;
  std::vector<uint32_t> polls;  // counts read in the loop, in order
  uint64_t tsc_start = 0, tsc_end = 0;
};

// Checks the exact access sequence from the interrupt-flag save to its restore:
//   pushfq, cli, in32 0x508, rdtsc, { in32 0x508, pause }..., in32 0x508, rdtsc, restore
// and returns what it read. Nothing else happens in between.
Measurement CheckSequence(Session &s, bool interrupts) {
  const auto &t = s.platform().machine().Trace();
  size_t i = 0;
  while (i < t.size() && !IsPmRead(t[i])) ++i;
  Measurement m;
  if (i < 2 || i >= t.size()) {
    ADD_FAILURE() << "no PM timer read after the interrupt flag was saved";
    return m;
  }
  EXPECT_TRUE(Is(t[i - 2], CpuEvent::ReadEflags)) << t[i - 2].ToString();
  EXPECT_EQ((t[i - 2].value >> 9) & 1, interrupts ? 1u : 0u) << t[i - 2].ToString();
  EXPECT_TRUE(Is(t[i - 1], CpuEvent::DisableInterrupts)) << t[i - 1].ToString();
  m.first_count = uint32_t(t[i].value);
  ++i;
  EXPECT_TRUE(i < t.size() && Is(t[i], CpuEvent::ReadTsc));
  m.tsc_start = t[i].value;
  ++i;
  for (; i < t.size() && IsPmRead(t[i]); ++i) {
    m.polls.push_back(uint32_t(t[i].value));
    if (i + 1 < t.size() && Is(t[i + 1], CpuEvent::Pause)) ++i;
  }
  EXPECT_TRUE(i < t.size() && Is(t[i], CpuEvent::ReadTsc)) << (i < t.size() ? t[i].ToString() : "end of trace");
  m.tsc_end = t[i].value;
  ++i;
  EXPECT_TRUE(i < t.size() && Is(t[i], interrupts ? CpuEvent::EnableInterrupts : CpuEvent::DisableInterrupts))
      << "the interrupt flag is restored";
  // The pause comes only between reads: none after the read that ends the loop.
  EXPECT_FALSE(Is(t[i - 2], CpuEvent::Pause));
  return m;
}

// The loop ends at the first read at which the count has moved on by 363 ticks
// (modulo 24 bits), not before and not after.
void CheckLoopEnd(const Measurement &m) {
  ASSERT_FALSE(m.polls.empty());
  for (size_t k = 0; k + 1 < m.polls.size(); ++k)
    EXPECT_LT((m.polls[k] - m.first_count) & 0xFFFFFF, kWindow) << "poll " << k << " came after the target";
  EXPECT_GE((m.polls.back() - m.first_count) & 0xFFFFFF, kWindow);
  EXPECT_LT((m.polls.back() - m.first_count) & 0xFFFFFF, kWindow + 8) << "the loop ended late";
}

// With the frequency HOB the value is taken as it stands, from the first UEFI list,
// and the PM timer is never touched, nor the interrupt flag.
TEST(AcpiTimerLib, FrequencyFromTheHobWithoutTouchingTheTimer) {
  for (uint64_t frequency : {2'400'000'000ull, 1ull, 0xFEDCBA9876543210ull}) {
    for (int entries : {1, 2}) {
      SCOPED_TRACE(std::to_string(frequency) + " Hz, " + std::to_string(entries) + " entries");
      Scenario scenario;
      scenario.uefi_hobs.frequency = frequency;
      scenario.uefi_hobs.table_entries = entries;
      scenario.smm_hobs.frequency = 7;
      RunBothWays(scenario, [&](Session &s) {
        ASSERT_EQ(s.Boot(), EFI_SUCCESS);
        EXPECT_EQ(Frequency(s), frequency);
        EXPECT_EQ(PmReads(s), 0u);
        for (const auto &e : s.platform().machine().Trace())
          EXPECT_FALSE(Is(e, CpuEvent::DisableInterrupts) || Is(e, CpuEvent::EnableInterrupts)) << e.ToString();
      });
    }
  }
}

struct MeasureCase {
  const char *name;
  bool interrupts;
  bool wrap;  // place the 24-bit wrap of the counter inside the window
  uint64_t tsc_hz;
};

void PrintTo(const MeasureCase &c, std::ostream *os) { *os << c.name; }

class Measure : public ::testing::TestWithParam<MeasureCase> {};

// Without the HOB: the exact loop, the interrupt flag cleared throughout and restored
// to what it was, and a frequency equal to the TSC rate within the resolution above.
TEST_P(Measure, ExactLoopAndFrequencyWithinResolution) {
  const MeasureCase c = GetParam();
  Scenario scenario;
  scenario.uefi_hobs.frequency_hob = false;
  scenario.interrupts_enabled = c.interrupts;
  scenario.tsc_hz = c.tsc_hz;
  // The board is deterministic: a first run tells the count at which the measurement
  // starts, and the second starts the counter so that it wraps 100 ticks later.
  if (c.wrap) {
    TestSession probe(scenario, EngineKind::Host);
    probe.Boot();
    const uint32_t first = CheckSequence(probe, c.interrupts).first_count;
    scenario.pm_timer_start = (0x1000000u - 100u - first) & 0xFFFFFFu;
  }
  RunBothWays(scenario, [&](Session &s) {
    ASSERT_EQ(s.Boot(), EFI_SUCCESS);
    const Measurement m = CheckSequence(s, c.interrupts);
    CheckLoopEnd(m);
    if (c.wrap) {
      EXPECT_EQ(m.first_count, 0xFFFFFFu - 99u);
      EXPECT_LT(m.polls.back(), m.first_count) << "the counter wrapped inside the window";
    }
    EXPECT_EQ(s.platform().machine().InterruptsEnabled(), c.interrupts);

    const uint64_t frequency = Frequency(s);
    EXPECT_EQ(frequency, (m.tsc_end - m.tsc_start) * kScale);
    const double hz = double(c.tsc_hz);
    const double poll_ticks = double(Machine::kIoAccessPs + Machine::kPausePs) * 1e-12 * kPmHz;
    const double low = (kWindow - 1) * kScale / kPmHz * hz - kScale;
    const double high = (kWindow + poll_ticks) * kScale / kPmHz * hz + kScale;
    EXPECT_GE(double(frequency), low);
    EXPECT_LE(double(frequency), high);
  });
}

INSTANTIATE_TEST_SUITE_P(
    AcpiTimerLib, Measure,
    ::testing::Values(
        MeasureCase{.name = "InterruptsOn", .interrupts = true, .wrap = false, .tsc_hz = 2'400'000'000ull},
        MeasureCase{.name = "InterruptsOff", .interrupts = false, .wrap = false, .tsc_hz = 2'400'000'000ull},
        MeasureCase{.name = "WrapInterruptsOn", .interrupts = true, .wrap = true, .tsc_hz = 2'400'000'000ull},
        MeasureCase{.name = "WrapInterruptsOff", .interrupts = false, .wrap = true, .tsc_hz = 2'400'000'000ull},
        MeasureCase{.name = "SlowTsc", .interrupts = true, .wrap = false, .tsc_hz = 1'000'000'000ull},
        MeasureCase{.name = "FastTsc", .interrupts = true, .wrap = false, .tsc_hz = 3'700'000'000ull}),
    [](const auto &info) { return std::string(info.param.name); });

// A PM timer that moves on by one tick every `reads_per_tick` reads, whatever the time.
class SteppedTimer : public sim::PortDevice {
 public:
  SteppedTimer(uint32_t start, uint32_t reads_per_tick) : start_(start), per_tick_(reads_per_tick) {}
  uint32_t PortRead(uint16_t, uint8_t, TraceEntry &entry) override {
    const uint32_t count = (start_ + reads_++ / per_tick_) & 0xFFFFFF;
    entry.part = sim::Part::PmTimer;
    entry.reg = sim::Register::PmTimer;
    entry.detail = count;
    return count;
  }
  void PortWrite(uint16_t, uint8_t, uint32_t, TraceEntry &entry) override { entry.part = sim::Part::PmTimer; }

 private:
  uint32_t start_, per_tick_;
  uint32_t reads_ = 0;
};

// A timer that ticks once per read shows the exact window: the loop ends at the first
// count 364 ticks after the first one (target = first + 363, and the loop runs while
// target - count has bit 23 clear), across the wrap too. A slow timer that ticks every
// 1000 reads is still waited for.
TEST(AcpiTimerLib, WindowEndsAtTheTickAfterTheTarget) {
  struct Case {
    uint32_t start, reads_per_tick;
  };
  for (const Case c : {Case{0x100, 1}, Case{0xFFFF00, 1}, Case{0x100, 1000}}) {
    SCOPED_TRACE("start " + sim::Hex(c.start) + ", " + std::to_string(c.reads_per_tick) + " reads per tick");
    Scenario scenario;
    scenario.uefi_hobs.frequency_hob = false;
    RunBothWays(scenario, [&](Session &s) {
      SteppedTimer timer(c.start, c.reads_per_tick);
      s.platform().machine().MapPorts(kPmTimer, 4, &timer);
      ASSERT_EQ(s.Boot(), EFI_SUCCESS);
      const Measurement m = CheckSequence(s, true);
      EXPECT_EQ(m.first_count, c.start);
      ASSERT_EQ(m.polls.size(), size_t(kWindow + 1) * c.reads_per_tick);
      EXPECT_EQ(m.polls.back(), (c.start + kWindow + 1) & 0xFFFFFF);
      EXPECT_EQ(m.polls[m.polls.size() - 2], (c.start + kWindow) & 0xFFFFFF);
      EXPECT_EQ(Frequency(s), (m.tsc_end - m.tsc_start) * kScale);
      EXPECT_TRUE(AssertSites(Console(s)).empty());
    });
  }
}

// A frequency HOB too short to hold the 64-bit value is taken as absent: the
// frequency is measured, and the bytes after the HOB (the next HOB's header) are not
// read as its value. A later HOB of the same name does not stand in for it.
TEST(AcpiTimerLib, TooShortFrequencyHobIsTreatedAsAbsent) {
  const uint64_t value = 1'234'567'890;
  for (uint16_t length : {24, 28, 32}) {
    SCOPED_TRACE("HobLength " + std::to_string(length));
    RunBothWays(Scenario{}, [&](Session &s) {
      std::vector<uint8_t> body(length - sizeof(EFI_HOB_GENERIC_HEADER));
      std::memcpy(body.data(), &kFrequencyGuid, sizeof(EFI_GUID));
      std::memcpy(body.data() + sizeof(EFI_GUID), &value, body.size() - sizeof(EFI_GUID));
      HobListBuilder list;
      list.Handoff().Raw(EFI_HOB_TYPE_GUID_EXTENSION, length, body).Guid64(kFrequencyGuid, 42).End();
      s.platform().SetUefiConfigurationTable({{kHobListGuid, list.Place(s.platform(), false)}});
      ASSERT_EQ(s.Boot(), EFI_SUCCESS);
      if (length == 32) {
        EXPECT_EQ(Frequency(s), value);
        EXPECT_EQ(PmReads(s), 0u);
      } else {
        EXPECT_GT(PmReads(s), 0u) << "measured instead";
        const double hz = double(s.platform().scenario().tsc_hz);
        EXPECT_NEAR(double(Frequency(s)), hz, hz * 0.011);
      }
    });
  }
}

}  // namespace
}  // namespace vantrel::test
