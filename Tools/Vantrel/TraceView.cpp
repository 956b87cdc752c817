#include "TraceView.h"

#include <cstdio>

#include "DebugProvider.h"
#include "Options.h"

namespace vantrel::cli {

namespace {

const char *const kGroupNames[] = {"sio", "uart", "cmos", "pci", "timer", "services", "cpu", "other"};

bool InRange(uint64_t address, uint64_t first, uint64_t count) { return address >= first && address < first + count; }

}  // namespace

const char *GroupName(Group group) { return kGroupNames[unsigned(group)]; }

Group GroupOf(const sim::TraceEntry &e) {
  switch (e.kind) {
    case sim::TraceKind::IoRead:
    case sim::TraceKind::IoWrite:
      if (InRange(e.address, 0x4E, 2)) return Group::Sio;
      // The UARTs sit wherever the board puts them; each names itself in what it decodes.
      if (e.text.rfind("primary ", 0) == 0 || e.text.rfind("secondary ", 0) == 0) return Group::Uart;
      if (InRange(e.address, 0x70, 2)) return Group::Cmos;
      // The PM timer sits wherever the board puts the ACPI I/O block.
      if (e.text.rfind("PM_TMR", 0) == 0) return Group::Timer;
      // The halt loop's delay, checkpoint and display ports.
      if (e.address == 0x84 || e.address == 0xCB0 || InRange(e.address, 0xE8, 4)) return Group::Cpu;
      return Group::Other;
    case sim::TraceKind::MmioRead:
    case sim::TraceKind::MmioWrite: return Group::Pci;
    case sim::TraceKind::Call: return Group::Services;
    case sim::TraceKind::Cpu: return e.text.rfind("rdtsc", 0) == 0 ? Group::Timer : Group::Cpu;
  }
  return Group::Other;
}

TraceChoice ParseTraceChoice(const std::string &value) {
  TraceChoice choice;
  choice.enabled = true;
  if (value.empty()) return choice;
  unsigned groups = 0;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? value.size() + 1 : comma + 1;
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
  if (groups != 0) choice.groups = groups;
  return choice;
}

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

bool IsTransmitWrite(const sim::TraceEntry &e, std::string *uart) {
  if (e.kind != sim::TraceKind::IoWrite || GroupOf(e) != Group::Uart) return false;
  const size_t at = e.text.find(" THR <- ");
  if (at == std::string::npos) return false;
  if (uart) *uart = e.text.substr(0, at);
  return true;
}

std::vector<std::string> FormatTrace(const std::vector<sim::TraceEntry> &trace, size_t from, uint64_t origin_ps,
                                     const TraceChoice &choice) {
  std::vector<const sim::TraceEntry *> shown;
  for (size_t i = from; i < trace.size(); ++i)
    if (choice.groups & (1u << unsigned(GroupOf(trace[i])))) shown.push_back(&trace[i]);
  // Runs are folded only where nothing left out of the view came between.
  auto adjacent = [&](size_t j) { return shown[j] == shown[j - 1] + 1; };

  std::vector<std::string> lines;
  auto stamp = [&](const sim::TraceEntry &e) {
    std::string t = Micros(e.start_ps >= origin_ps ? e.start_ps - origin_ps : 0);
    return std::string(t.size() < 12 ? 12 - t.size() : 0, ' ') + t + "  ";
  };
  for (size_t i = 0; i < shown.size();) {
    const sim::TraceEntry &e = *shown[i];
    if (choice.raw) {
      lines.push_back(stamp(e) + e.ToString());
      ++i;
      continue;
    }
    std::string uart;
    if (IsTransmitWrite(e, &uart)) {
      // A run of transmit writes, possibly to both UARTs in turn: one line per UART.
      std::vector<std::pair<std::string, std::string>> texts;  // UART, bytes
      std::vector<unsigned> lost;
      size_t j = i;
      for (; j < shown.size() && (j == i || adjacent(j)) && IsTransmitWrite(*shown[j], &uart); ++j) {
        size_t k = 0;
        while (k < texts.size() && texts[k].first != uart) ++k;
        if (k == texts.size()) texts.push_back({uart, ""}), lost.push_back(0);
        texts[k].second += char(shown[j]->value);
        if (shown[j]->text.find("lost") != std::string::npos) ++lost[k];
      }
      const std::string took = Duration(shown[j - 1]->end_ps - e.start_ps);
      for (size_t k = 0; k < texts.size(); ++k) {
        std::string line = stamp(e) + texts[k].first + " THR <- \"" + Escape(texts[k].second) + "\"  (" +
                           std::to_string(texts[k].second.size()) + " bytes";
        if (lost[k]) line += ", " + std::to_string(lost[k]) + " lost";
        lines.push_back(line + ", " + took + ")");
      }
      i = j;
      continue;
    }
    size_t j = i + 1;
    while (j < shown.size() && adjacent(j) && *shown[j] == e) ++j;
    std::string line = stamp(e) + e.ToString();
    if (j - i > 1) line += "  ×" + std::to_string(j - i) + ", " + Duration(shown[j - 1]->end_ps - e.start_ps);
    lines.push_back(line);
    i = j;
  }
  return lines;
}

std::vector<Phase> SplitTime(const std::vector<sim::TraceEntry> &trace, size_t begin, size_t end, uint64_t total_ps) {
  Phase sio{"Super I/O set-up"}, setup{"UART set-up"}, timer{"timer measurement"};
  Phase unanswered{"accesses to ports where no device answers"};
  std::vector<Phase> messages;
  uint64_t counted = 0;
  auto no_device = [](const sim::TraceEntry &e) {
    return (e.kind == sim::TraceKind::IoRead || e.kind == sim::TraceKind::IoWrite) && e.text == sim::kNoDevice;
  };
  for (size_t i = begin; i < end;) {
    const sim::TraceEntry &e = trace[i];
    const Group g = GroupOf(e);
    // A message's output begins with the platform mode read and runs over the UART
    // accesses that follow it (and those to UART ports no device decodes, whose time is
    // theirs).
    if (g == Group::Pci && e.text.find("platform mode") != std::string::npos) {
      Phase m;
      std::string primary, any, uart;
      size_t j = i;
      for (; j < end && (GroupOf(trace[j]) == Group::Uart || no_device(trace[j]) || j == i); ++j) {
        if (no_device(trace[j])) {
          unanswered.ps += trace[j].end_ps - trace[j].start_ps;
          counted += trace[j].end_ps - trace[j].start_ps;
          continue;
        }
        m.ps += trace[j].end_ps - trace[j].start_ps;
        if (IsTransmitWrite(trace[j], &uart)) {
          any += char(trace[j].value);
          if (uart.rfind("primary", 0) == 0) primary += char(trace[j].value);
        }
      }
      std::string text = primary.empty() ? any : primary;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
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
  out.push_back({"CMOS, service calls and the rest", total_ps > counted ? total_ps - counted : 0});
  return out;
}

}  // namespace vantrel::cli
