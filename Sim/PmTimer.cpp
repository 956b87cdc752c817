// The ACPI power-management timer: a free-running 24-bit count at 3.579545 MHz of
// simulated time, read as a 32-bit register at the board's ACPI I/O base + 8 (0x508 on
// the default board). Bits 24..31
// read as zero (a 24-bit timer). The count at time 0 is a scenario knob so a run can
// place the 24-bit wrap where it wants.
#include "Uefi.h"

#include <optional>
#include <ostream>
#include <stdexcept>

#include "Hw/PmTimer.h"
#include "Board.h"
#include "Platform.h"

namespace vantrel::sim {

namespace {

constexpr uint64_t kPmTimerHz = ACPI_PM_TIMER_HZ;
constexpr uint32_t kCountMask = ACPI_PM_TIMER_MASK;

class PmTimer : public BoardPart, public PortDevice {
 public:
  PmTimer(Platform &platform, const Scenario &scenario)
      : machine_(platform.machine()),
        port_(uint16_t((platform.acpi_io_base() & 0xFFFE) + ACPI_PM_TIMER_OFFSET)),
        start_(scenario.pm_timer_start & kCountMask),
        stuck_(scenario.pm_timer_stuck),
        fault_name_(scenario.pm_timer_fault) {
    if (fault_name_ == "flicker")
      fault_ = Fault::Flicker;
    else if (fault_name_ == "wrap")
      fault_ = Fault::Wrap;
    else if (fault_name_ == "backwards")
      fault_ = Fault::Backwards;
    else if (!fault_name_.empty())
      throw std::invalid_argument("unknown PM timer fault '" + fault_name_ + "'");
    machine_.MapPorts(port_, 4, this);
  }

  // The count at the current simulated time (for a faulty timer, at this read).
  uint32_t Count() const {
    uint64_t ticks = uint64_t((unsigned __int128)machine_.NowPs() * kPmTimerHz / 1'000'000'000'000ull);
    switch (fault_) {
      case Fault::Flicker: return (start_ + (reads_ & 1)) & kCountMask;
      case Fault::Wrap: return uint32_t((start_ + ticks) & 0xFF);
      case Fault::Backwards: return uint32_t((start_ - ticks) & kCountMask);
      case Fault::None: break;
    }
    return uint32_t((start_ + ticks) & kCountMask);
  }

  uint32_t PortRead(uint16_t port, uint8_t width, TraceEntry &entry) override {
    ++reads_;
    entry.part = Part::PmTimer;
    entry.reg = Register::PmTimer;
    entry.index = uint32_t(port - port_);
    const unsigned shift = 8 * (port - port_);
    if (stuck_) {
      entry.flags |= kTraceNotCounting;
      entry.detail = *stuck_;
      return *stuck_ >> shift;
    }
    entry.detail = Count();
    return uint32_t(entry.detail >> shift);
  }

  void PortWrite(uint16_t port, uint8_t width, uint32_t value, TraceEntry &entry) override {
    entry.part = Part::PmTimer;
    entry.reg = Register::PmTimer;
    entry.index = uint32_t(port - port_);
  }

  void Report(std::ostream &out) const override {
    out << "ACPI PM timer: " << (stuck_ ? "not counting, reads " + Hex(*stuck_, 8) + ", " : "")
        << (fault_name_.empty() ? "" : "faulty (" + fault_name_ + "), ") << reads_ << " read"
        << (reads_ == 1 ? "" : "s") << "\n";
  }
  void Observe(std::map<std::string, std::string> &out) const override {
    out["pm_timer.reads"] = std::to_string(reads_);
  }

 private:
  Machine &machine_;
  uint16_t port_;
  uint32_t start_;
  std::optional<uint32_t> stuck_;
  enum class Fault { None, Flicker, Wrap, Backwards };
  std::string fault_name_;
  Fault fault_ = Fault::None;
  uint64_t reads_ = 0;
};

}  // namespace

std::string DescribePmTimer(const TraceEntry &e) {
  if (e.kind == TraceKind::IoWrite) return "PM_TMR (read-only, ignored)";
  if (e.flags & kTraceNotCounting) return "PM_TMR " + Hex(e.detail, 8) + " (not counting)";
  return "PM_TMR count=" + Hex(e.detail, 6) + (e.index != 0 || e.width != 4 ? " (partial read)" : "");
}

std::unique_ptr<BoardPart> MakePmTimer(Platform &platform, const Scenario &scenario) {
  return std::make_unique<PmTimer>(platform, scenario);
}

}  // namespace vantrel::sim
