/*
 * Turns a recorded machine trace into folded, time-stamped text lines and into a breakdown of
 * where virtual time went. GroupOf sorts entries by device: FormatTrace uses it to apply the group
 * mask that ParseTraceChoice builds, SplitTime to choose which phase an entry's time is charged
 * to. Both walk the trace in recorded order and consume a run of entries per step. Times are in
 * picoseconds until Micros or Duration formats them, and nothing is kept between calls.
 */
#include "TraceView.h"

#include "Host/Text.h"

#include <cstdio>

#include "DebugProvider.h"
#include "Options.h"
#include "Sim/Uart16550.h"

namespace vantrel::cli {

namespace {

// Indexed by the numeric value of Group, so the order must match the enumerators. A new group also
// needs its bit in kAllGroups and its name in the usage error below.
const char *const kGroupNames[] = {"sio", "uart", "cmos", "pci", "timer", "services", "cpu", "other"};

}  // namespace

const char *GroupName(Group group) { return kGroupNames[unsigned(group)]; }

// The kind decides first, so a service call or CPU event is grouped without looking at its part.
Group GroupOf(const sim::TraceEntry &e) {
  switch (e.kind) {
    case sim::TraceKind::Call: return Group::Services;
    case sim::TraceKind::Cpu: return e.cpu == sim::CpuEvent::ReadTsc ? Group::Timer : Group::Cpu;
    default: break;
  }
  switch (e.part) {
    case sim::Part::SuperIo: return Group::Sio;
    case sim::Part::Uart: return Group::Uart;
    case sim::Part::Cmos: return Group::Cmos;
    case sim::Part::PciExpress: return Group::Pci;
    case sim::Part::PmTimer: return Group::Timer;
    case sim::Part::Checkpoint: return Group::Cpu;  // the halt loop's delay, checkpoint and display ports
    case sim::Part::None: break;
  }
  // Memory no device decodes is still the PCI Express window's neighbourhood.
  return e.kind == sim::TraceKind::MmioRead || e.kind == sim::TraceKind::MmioWrite ? Group::Pci : Group::Other;
}

// Each name sets the bit of its position in kGroupNames: "uart,cmos" gives 1<<1 | 1<<2 = 6. An
// unknown item throws rather than being skipped.
TraceChoice ParseTraceChoice(const std::string &value) {
  TraceChoice choice;
  choice.enabled = true;
  if (value.empty()) return choice;
  unsigned groups = 0;
  for (const std::string &item : host::SplitList(value)) {
    if (item == "raw") {
      choice.raw = true;
      continue;
    }
    bool known = false;
    for (unsigned g = 0; g < std::size(kGroupNames); ++g)
      if (item == kGroupNames[g]) groups |= 1u << g, known = true;
    if (!known)
      throw UsageError("--trace: unknown group '" + item +
                       "' (sio, uart, cmos, pci, timer, services, cpu, other; raw for every access)");
  }
  // "raw" alone names no group, and a zero mask would hide every entry, so the default of all
  // groups stays.
  if (groups != 0) choice.groups = groups;
  return choice;
}

// Integer arithmetic truncates below a nanosecond, and the padding keeps leading zeros: 1,005,999
// ps gives "1.005".
std::string Micros(uint64_t ps) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%llu.%03llu", (unsigned long long)(ps / 1'000'000),
           (unsigned long long)(ps / 1000 % 1000));
  return buf;
}

std::string Duration(uint64_t ps) {
  char buf[32];
  const double us = double(ps) / 1e6;
  if (us < 1)
    snprintf(buf, sizeof(buf), "%.0f ns", us * 1000);
  else if (us < 1000)
    snprintf(buf, sizeof(buf), "%.3g µs", us);
  else if (us < 1e6)
    snprintf(buf, sizeof(buf), "%.3g ms", us / 1000);
  else
    snprintf(buf, sizeof(buf), "%.3g s", us / 1e6);
  return buf;
}

std::string Escape(const std::string &bytes) { return sim::EscapeText(bytes, true); }

std::vector<std::string> FormatTrace(const std::vector<sim::TraceEntry> &trace, size_t from, uint64_t origin_ps,
                                     const TraceChoice &choice) {
  // Pointers into the caller's trace, not copies. Their distance shows whether two shown entries
  // were neighbours there: with entry 6 filtered out, 5 and 7 are not adjacent.
  std::vector<const sim::TraceEntry *> shown;
  for (size_t i = from; i < trace.size(); ++i)
    if (choice.groups & (1u << unsigned(GroupOf(trace[i])))) shown.push_back(&trace[i]);
  // Runs are folded only where nothing left out of the view came between.
  auto adjacent = [&](size_t j) { return shown[j] == shown[j - 1] + 1; };

  std::vector<std::string> lines;
  // An entry that starts before the origin is stamped 0.000, as the unsigned subtraction would
  // wrap.
  auto stamp = [&](uint64_t start_ps) {
    std::string t = Micros(start_ps >= origin_ps ? start_ps - origin_ps : 0);
    return std::string(t.size() < 12 ? 12 - t.size() : 0, ' ') + t + "  ";
  };
  for (size_t i = 0; i < shown.size();) {
    const sim::TraceEntry &e = *shown[i];
    if (choice.raw) {
      const std::string text = e.ToString();
      // One entry may stand for several equal accesses, so it is spread out again, EachPs() apart.
      for (uint32_t k = 0; k < e.count; ++k) lines.push_back(stamp(e.start_ps + k * e.EachPs()) + text);
      ++i;
      continue;
    }
    if (e.IsTransmit()) {
      // A run of transmit writes, possibly to both UARTs in turn: one line per UART.
      struct Text {
        uint8_t unit;
        uint16_t base;
        std::string bytes;
        unsigned lost = 0;
      };
      std::vector<Text> texts;
      size_t j = i;
      // The j == i test must come before adjacent(j), which reads shown[j - 1] and would index
      // before the start when i is 0.
      for (; j < shown.size() && (j == i || adjacent(j)) && shown[j]->IsTransmit(); ++j) {
        size_t k = 0;
        while (k < texts.size() && texts[k].unit != shown[j]->unit) ++k;
        if (k == texts.size()) texts.push_back({shown[j]->unit, uint16_t(shown[j]->index), "", 0});
        texts[k].bytes.append(shown[j]->count, char(shown[j]->value));
        // Lost bytes stay in the text and in the byte count; this figure only says how many of
        // them were lost.
        if (shown[j]->flags & sim::kTraceLost) texts[k].lost += shown[j]->count;
      }
      // Spans the whole run, so when both UARTs took part their lines show the same duration.
      const std::string took = Duration(shown[j - 1]->end_ps - e.start_ps);
      for (const Text &t : texts) {
        std::string line = stamp(e.start_ps) + sim::UartName(t.unit, t.base) + " THR <- \"" + Escape(t.bytes) +
                           "\"  (" + std::to_string(t.bytes.size()) + " bytes";
        if (t.lost) line += ", " + std::to_string(t.lost) + " lost";
        lines.push_back(line + ", " + took + ")");
      }
      i = j;
      continue;
    }
    size_t j = i + 1;
    uint64_t count = e.count;
    for (; j < shown.size() && adjacent(j) && *shown[j] == e; ++j) count += shown[j]->count;
    std::string line = stamp(e.start_ps) + e.ToString();
    if (count > 1) line += "  ×" + std::to_string(count) + ", " + Duration(shown[j - 1]->end_ps - e.start_ps);
    lines.push_back(line);
    i = j;
  }
  return lines;
}

// Entries in [begin, end) are charged to phases, and `counted` sums what was charged. CMOS, PCI,
// service and CPU time outside a message is left uncounted and reaches the last phase as the
// remainder.
std::vector<Phase> SplitTime(const std::vector<sim::TraceEntry> &trace, size_t begin, size_t end, uint64_t total_ps) {
  Phase sio{"Super I/O set-up"}, setup{"UART set-up"}, timer{"timer measurement"};
  Phase unanswered{"accesses to ports where no device answers"};
  std::vector<Phase> messages;
  uint64_t counted = 0;
  // Port accesses only: undecoded memory accesses fall under Group::Pci and so into the remainder.
  auto no_device = [](const sim::TraceEntry &t) {
    return (t.kind == sim::TraceKind::IoRead || t.kind == sim::TraceKind::IoWrite) && t.part == sim::Part::None;
  };
  for (size_t i = begin; i < end;) {
    const sim::TraceEntry &e = trace[i];
    const Group g = GroupOf(e);
    // A message's output begins with the platform mode read and runs over the UART
    // accesses that follow it (and those to ports no device decodes, whose time is
    // theirs).
    if (e.reg == sim::Register::PlatformMode) {
      Phase m;
      std::string primary, any;
      size_t j = i;
      // j == i admits the opening platform mode read whatever its group, which also guarantees
      // that the outer loop advances.
      for (; j < end && (GroupOf(trace[j]) == Group::Uart || no_device(trace[j]) || j == i); ++j) {
        const sim::TraceEntry &t = trace[j];
        if (no_device(t)) {
          unanswered.ps += t.end_ps - t.start_ps;
          counted += t.end_ps - t.start_ps;
          continue;
        }
        m.ps += t.end_ps - t.start_ps;
        if (t.IsTransmit()) {
          any.append(t.count, char(t.value));
          if (t.unit == 0) primary.append(t.count, char(t.value));
        }
      }
      // Bytes for two UARTs may interleave, so "Hi" sent to both in turn would read "HHii" in
      // `any`. The text of unit 0 is preferred, and `any` serves when that unit got nothing.
      std::string text = primary.empty() ? any : primary;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      // Testing `any` as well separates silence from a message of line ends only, which is named
      // with an empty text.
      m.name = text.empty() && any.empty() ? "message output (nothing sent)" : "message \"" + Escape(text) + "\"";
      counted += m.ps;
      messages.push_back(m);
      i = j;
      continue;
    }
    const uint64_t ps = e.end_ps - e.start_ps;
    if (no_device(e))
      unanswered.ps += ps, counted += ps;
    else if (g == Group::Sio)
      sio.ps += ps, counted += ps;
    else if (g == Group::Uart)
      setup.ps += ps, counted += ps;
    else if (g == Group::Timer)
      timer.ps += ps, counted += ps;
    ++i;
  }
  std::vector<Phase> out = {sio, setup};
  out.insert(out.end(), messages.begin(), messages.end());
  out.push_back(timer);
  if (unanswered.ps) out.push_back(unanswered);
  // Clamped at zero, since the unsigned difference would wrap if the charged time exceeded the
  // total.
  out.push_back({"CMOS, service calls and the rest", total_ps > counted ? total_ps - counted : 0});
  return out;
}

}  // namespace vantrel::cli
