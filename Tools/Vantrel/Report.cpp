/*
 * Runs the module's start on the simulated platform, collects what happened into a RunReport and
 * prints that as text. RunBoot marks positions in the machine's trace and message list around the
 * start, then optionally signals End of DXE, and derives settings, messages and notes from the
 * parts between those marks. For each message it records what the level filters should have done
 * and, separately, what arrived at the console and the provider. PrintText puts the two side by
 * side and points out where they differ.
 */
#include "Report.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "DebugProvider.h"
#include "Guids.h"
#include "Hw/Cmos.h"
#include "Sim/Uart16550.h"

namespace vantrel::cli {

using namespace vantrel::runner;

namespace {

constexpr uint32_t kInfo = 0x40, kVerbose = 0x400000, kError = 0x80000000u;

// The line's text split at LF, a CR before the LF dropped.
std::vector<std::string> Lines(const std::string &bytes) {
  // "a\r\nb" gives "a" and "b". Empty lines in the middle are kept, a closing LF adds no empty
  // line, and a CR without an LF after it stays in the text.
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) {
      line += bytes[i];
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// A message's text as a sink shows it: CR LF as LF, without the line end.
std::string WithoutLineEnd(std::string text) {
  // Each round removes one CR and searches again, so the loop ends when no CR LF pair is left:
  // "a\r\nb\r\n" becomes "a\nb\n", and the next loop strips the last LF.
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A text as long as the column or longer still gets one space, so that neighbouring columns do not
// run together.
std::string Pad(const std::string &s, size_t width) {
  return s + std::string(s.size() < width ? width - s.size() : 1, ' ');
}

}  // namespace

// Named bits come first and what remains follows as one hex number: 0x80000042 gives ERROR INFO, a
// plus sign and the remaining 0x00000002. A level of 0 gives "none".
std::string LevelNames(uint32_t level) {
  if (level == 0xFFFFFFFFu) return "every level";
  std::string out;
  const std::pair<uint32_t, const char *> names[] = {{kError, "ERROR"}, {kInfo, "INFO"}, {kVerbose, "VERBOSE"}};
  uint32_t rest = level;
  for (auto [bit, name] : names)
    if (level & bit) out += (out.empty() ? "" : " ") + std::string(name), rest &= ~bit;
  if (rest) out += (out.empty() ? "" : " + ") + sim::Hex(rest, 8);
  return out.empty() ? "none" : out;
}

// The masked and shifted bits index the rate table directly: with the select in bits 2..1, a byte
// of 0x04 picks entry 2. The table needs an entry for each value the mask lets through.
uint32_t RateOfCmosByte(uint8_t byte) {
  return CMOS_SERIAL_RATES[(byte & CMOS_SERIAL_RATE_MASK) >> CMOS_SERIAL_RATE_SHIFT];
}

// Without a UART part the list is empty. An absent UART still gets its entry, with the other
// fields at their defaults, so that index 0 stays the primary, as RunBoot expects.
std::vector<UartReport> UartReports(sim::Platform &platform) {
  std::vector<UartReport> out;
  if (auto *uarts = platform.FindPart<sim::UartPart>(sim::UartPart::kPartName)) {
    for (int i = 0; i < 2; ++i) {
      const sim::Uart16550 &u = uarts->uart(i);
      UartReport ur;
      ur.name = u.name();
      ur.present = !u.absent();
      if (ur.present) {
        ur.rate = u.BitRate();
        ur.divisor = u.divisor();
        ur.format = sim::LineFormat(u.lcr());
        ur.fifos = u.fifos_enabled();
        const auto bytes = u.LineBytes();
        ur.bytes.assign(bytes.begin(), bytes.end());
        ur.lost = u.Lost();
        ur.discarded = u.Discarded();
        ur.transmitting = u.CanTransmit();
      }
      out.push_back(ur);
    }
  }
  return out;
}

// origin_ps and boot_end are results: the virtual time of the entry call and the trace position
// just after the start. The order inside matters, because End of DXE adds to the same trace that
// the start is read from.
RunReport RunBoot(Session &session, const sim::Scenario &scenario, const RunChoices &run, uint64_t &origin_ps,
                  size_t &boot_end) {
  RunReport r;
  sim::Platform &platform = session.platform();
  sim::Machine &machine = platform.machine();
  r.engine = EngineName(session.kind());
  r.variant = run.variant;
  r.board = session.board().name;
  r.acpi_io_base = platform.acpi_io_base();
  r.pci_express_base = platform.pci_express_base();
  r.tsc_hz = scenario.tsc_hz;

  origin_ps = machine.NowPs();
  // Anything recorded before this point belongs to the set-up and is left out of the report on the
  // start.
  const size_t boot_begin = machine.TraceSize(), messages_begin = machine.Messages().size();
  r.status = session.Boot();
  // Taken before End of DXE is signalled, so messages from the notification are not counted among
  // those of the start.
  const size_t messages_end = machine.Messages().size();
  r.total_ps = machine.NowPs() - origin_ps;
  boot_end = machine.TraceSize();
  const auto &trace = machine.Trace();
  r.phases = SplitTime(trace, boot_begin, boot_end, r.total_ps);

  // Comes after the end marks are taken and before End of DXE, so the start ran without this
  // provider while the notification finds it installed.
  if (run.provider_late) platform.FindPart<sim::DebugProvider>(sim::DebugProvider::kPartName)->Install();
  // Reads the module's pointer afresh on each call; the values before and after End of DXE can
  // therefore differ.
  auto hob_list = [&] { return platform.Describe(*session.Variable<uint64_t>("mSmmHobLibHobList")); };
  r.hob_list_at_start = hob_list();
  r.frequency = *session.Variable<uint64_t>("mPerformanceCounterFrequency");
  if (scenario.end_of_dxe) {
    r.end_of_dxe = true;
    const size_t before = machine.TraceSize();
    const EFI_GUID frequency_guid = PERFORMANCE_COUNTER_FREQUENCY_HOB_GUID;
    // GetFirstGuidHob takes an address in the platform's memory, so the GUID is copied there
    // instead of passing a host pointer.
    const uint64_t guid = platform.AllocSmmCore(sizeof(EFI_GUID), 8);
    *platform.HostAs<EFI_GUID>(guid) = frequency_guid;
    // The notification and a later lookup from SMM (which walks the list now in use)
    // run watched: from here on memory outside SMRAM is not the module's to read.
    struct Watched {
      Session &s;
      // A destructor switches the watch off even when the notification or the lookup throws, so it
      // cannot leak into later use of the session.
      ~Watched() { s.WatchOutsideSmram(false); }
    } watched{session};
    session.WatchOutsideSmram(true);
    session.SignalEndOfDxe();
    TraceChoice all;
    all.enabled = true;
    // Formats the entries from this notification on, but with times still counted from the entry
    // call, to line up with the rest of the run.
    r.end_of_dxe_trace = FormatTrace(machine.Trace(), before, origin_ps, all);
    r.hob_list_after_end_of_dxe = hob_list();
    r.frequency_hob_after_end_of_dxe = platform.Describe(session.Call("GetFirstGuidHob", {guid}));
    // Read last, and before the watch ends, so that the count covers both the notification and the
    // lookup.
    r.reads_outside_smram_after_end_of_dxe = session.OutsideSmramReads();
  }
  r.cet = scenario.cet;

  for (const auto &e : platform.SmmDatabase())
    r.database.push_back({e.HandleNumber, platform.GuidName(e.Guid), platform.Describe(e.Interface)});

  r.uarts = UartReports(platform);

  // What the module read during the start: the CMOS rate byte, the platform mode.
  for (size_t i = boot_begin; i < boot_end; ++i) {
    const auto &e = trace[i];
    // The index tells which CMOS byte the data port delivered. The first matching read is kept and
    // later ones are ignored; the field stays empty if the byte was not read.
    if (e.kind == sim::TraceKind::IoRead && e.reg == sim::Register::CmosData && e.index == CMOS_SERIAL_RATE &&
        !r.cmos_rate_byte)
      r.cmos_rate_byte = uint8_t(e.value);
    if (e.kind == sim::TraceKind::MmioRead && e.reg == sim::Register::PlatformMode && !r.platform_mode)
      r.platform_mode = uint8_t(e.value);
  }

  // The console level as the module holds it.
  r.console_level = *session.Variable<uint32_t>("mDebugLevelCache");
  const bool from_cmos = *session.Variable<uint8_t>("mDebugLevelFromCmos") != 0;
  const uint32_t built_in = *session.Variable<uint32_t>("mDebugLevelDefault");
  // The CMOS flag wins over the built-in default. With the flag clear and a default of 0, the
  // module has taken its level from neither.
  r.console_level_source = from_cmos       ? "CMOS 0x7A..0x7D"
                           : built_in != 0 ? "built-in default, CMOS not read"
                                           : "not read";

  auto *provider = platform.FindPart<sim::DebugProvider>(sim::DebugProvider::kPartName);
  std::vector<std::string> provider_texts;
  // Taken from the scenario, not from the platform, because a provider installed late is on the
  // platform by now but was not there during the start.
  bool provider_at_start = scenario.provider.present;
  if (provider) {
    // The first answer to GetLevelMask is the one kept; with no such call the mask stays empty and
    // no message counts as admitted by the provider.
    for (const auto &c : provider->Calls())
      if (c.slot == sim::DebugProvider::Slot::GetLevelMask && !r.provider_mask) r.provider_mask = c.answer;
    for (const auto &m : provider->Messages()) provider_texts.push_back(WithoutLineEnd(m));
  }

  // Each message the start routed, as the debug library received it, against each
  // sink: the filter's verdict and what arrived.
  std::vector<std::string> console =
      r.uarts.empty() || !r.uarts[0].present ? std::vector<std::string>{} : Lines(r.uarts[0].bytes);
  // Marks console lines that belong to a known message; the unmarked ones are listed separately at
  // the end.
  std::vector<bool> explained(console.size(), false);
  size_t next_line = 0, next_provider = 0;
  for (size_t i = messages_begin; i < messages_end; ++i) {
    const sim::TraceMessage &routed = machine.Messages()[i];
    const uint32_t level = uint32_t(routed.level);
    const std::string text = WithoutLineEnd(routed.text);
    const std::vector<std::string> lines = Lines(text);
    // Leading line feeds are dropped from the shown text. A text with nothing else in it is cut at
    // its full length, which gives an empty string, whereas substr would throw for npos.
    MessageReport m{
        level,
        text.substr(text.find_first_not_of('\n') == std::string::npos ? text.size() : text.find_first_not_of('\n'))};
    // One shared bit is enough: against a console level of 0x80000040, a message of level 0x40 is
    // admitted and one of 0x400000 is filtered. This is the expected verdict, found without
    // looking at the output.
    m.console_admits = (level & r.console_level) != 0;
    // A message of several lines has to appear as that many consecutive console lines. The bound
    // keeps std::equal inside the console, and an empty message matches nothing.
    for (size_t k = next_line; !lines.empty() && k + lines.size() <= console.size(); ++k)
      if (std::equal(lines.begin(), lines.end(), console.begin() + long(k))) {
        m.on_console = true, next_line = k + lines.size();
        std::fill(explained.begin() + long(k), explained.begin() + long(next_line), true);
        break;
      }
    m.provider_present = provider_at_start;
    m.provider_admits = provider_at_start && r.provider_mask && (level & *r.provider_mask) != 0;
    // The same forward search for the provider, except that it compares whole texts, since the
    // provider stores messages and not lines.
    for (size_t k = next_provider; k < provider_texts.size(); ++k)
      if (provider_texts[k] == text) {
        m.at_provider = true, next_provider = k + 1;
        break;
      }
    r.messages.push_back(m);
  }
  for (size_t k = 0; k < console.size(); ++k)
    if (!explained[k]) r.other_console_lines.push_back(console[k]);

  r.figures = session.Figures();
  for (const auto &[port, count] : machine.UnansweredPorts()) r.unanswered.push_back({port, count.reads, count.writes});

  // A fault injected into a call the module never made changed nothing.
  for (const auto &[key, status] : scenario.faults) {
    // The key is a service name with an optional call number: NAME#3 aims at the third call, a
    // bare NAME at the first. If the trace holds just two calls, 2 < 3 and the note says so. A
    // name that FindService does not know counts as 0 calls.
    const std::string name = key.substr(0, key.find('#'));
    const uint64_t wanted = key.size() == name.size() ? 1 : std::stoull(key.substr(name.size() + 1));
    sim::ServiceId id{};
    uint64_t calls = 0;
    if (sim::FindService(name, id))
      for (const auto &e : trace)
        if (e.kind == sim::TraceKind::Call && e.service == id) calls += e.count;
    if (calls < wanted)
      r.notes.push_back(
          "--fail " + key + "=" + sim::StatusName(status) + " had no effect: the module " +
          (calls == 0 ? "never called " + name
                      : "called " + name + " only " + std::to_string(calls) + (calls == 1 ? " time" : " times")));
  }
  // Warnings count as failures here too: each non-zero status gives 1.
  r.exit_status = r.status == 0 ? 0 : 1;
  return r;
}

std::string BoardLine(Session &session) {
  const sim::Platform &platform = session.platform();
  return "board: " + session.board().name + " (ACPI I/O base " + sim::Hex(platform.acpi_io_base(), 4) +
         ", PCI Express window " + sim::Hex(platform.pci_express_base(), 8) + ")";
}

// Prints the report, but takes the board line, the platform's own report and the engine kind from
// the session, which must therefore be the one that produced the report.
void PrintText(const RunReport &r, Session &session, std::ostream &out) {
  out << "Vantrel on the simulated platform (" << r.engine << (r.variant.empty() ? "" : ", variant " + r.variant)
      << ")\n";
  out << BoardLine(session) << "\n";
  if (r.cet) out << "CR4.CET set, no shadow stack in use\n";
  out << "status: " << sim::StatusName(r.status) << " (" << sim::Hex(r.status) << ")";
  // Bit 63 separates errors from warnings: 0x8000000000000003 is an error, while 3 would be a
  // warning.
  if (r.status >> 63)
    out << ": an error";
  else if (r.status != 0)
    out << ": a warning";
  out << "\n";
  out << "virtual time: " << Duration(r.total_ps) << " from the entry call to its return\n";
  for (const auto &p : r.phases) {
    const std::string d = Duration(p.ps);
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. A text such as "12.3 µs"
    // has 8 bytes but 7 columns, so it gets 2 spaces to fill 9; counting bytes would shift the
    // line by one.
    size_t columns = 0;  // characters, not UTF-8 bytes ("µs")
    for (unsigned char c : d) columns += (c & 0xC0) != 0x80;
    out << "  " << std::string(columns < 9 ? 9 - columns : 0, ' ') << d << "  " << p.name << "\n";
  }
  out << "HOB list in use after the start: " << r.hob_list_at_start << "\n";
  out << "performance-counter frequency: " << r.frequency << " Hz (TSC " << r.tsc_hz << " Hz)\n";
  if (r.end_of_dxe) {
    out << "End of DXE signalled; trace during the notification (time in µs from the entry call):\n";
    for (const auto &line : r.end_of_dxe_trace) out << "  " << line << "\n";
    out << "HOB list in use after End of DXE: " << r.hob_list_after_end_of_dxe << "\n";
    out << "frequency HOB found by a lookup after End of DXE: " << r.frequency_hob_after_end_of_dxe << "\n";
    out << "reads of memory outside SMRAM after End of DXE (the notification and the lookup): "
        << r.reads_outside_smram_after_end_of_dxe << "\n";
  }

  out << "settings the module read and what it made of them:\n";
  if (r.cmos_rate_byte)
    out << "  CMOS 0x6F = " << sim::Hex(*r.cmos_rate_byte, 2) << ": rate select "
        << ((*r.cmos_rate_byte & CMOS_SERIAL_RATE_MASK) >> CMOS_SERIAL_RATE_SHIFT) << " (bits 2..1) -> "
        << RateOfCmosByte(*r.cmos_rate_byte) << " bit/s, divisor "
        << sim::Uart16550::kClockRate / RateOfCmosByte(*r.cmos_rate_byte) << "\n";
  else
    out << "  CMOS 0x6F not read: the console was not set up\n";
  out << "  console level " << sim::Hex(r.console_level, 8) << " (" << LevelNames(r.console_level) << "), "
      << r.console_level_source << "\n";
  if (r.provider_mask)
    out << "  debug message provider level mask " << sim::Hex(*r.provider_mask, 8) << " ("
        << LevelNames(*r.provider_mask) << ")\n";
  if (r.platform_mode)
    out << "  platform mode " << sim::Hex(*r.platform_mode, 2) << " (PCI 00:00.0 register 0xFC): "
        << (*r.platform_mode == 4 ? "FIFO reset mode: the primary's FIFOs are reset before each message, and output "
                                    "needs the IIR to report FIFOs on"
                                  : "normal output")
        << "\n";
  else
    out << "  platform mode not read: no message reached the console\n";
  out << "messages of the start-up (level; console; debug message provider):\n";
  for (const auto &m : r.messages) {
    // The filter's verdict, and where what arrived says otherwise.
    std::string odd;
    // A remark arises only where verdict and arrival disagree. Each remark starts with "; " so
    // that two can be joined, and the first separator is cut off when the line is printed.
    if (m.console_admits != m.on_console)
      odd += m.on_console ? "; on the primary's line although filtered" : "; admitted but not on the primary's line";
    // Skipped without a provider at the start, where the column reads "absent" and there is no
    // verdict to compare.
    if (m.provider_present && m.provider_admits != m.at_provider)
      odd += m.at_provider ? "; at the provider although filtered" : "; admitted but not at the provider";
    out << "  " << Pad(LevelNames(m.level), 9) << Pad(m.console_admits ? "admitted" : "filtered", 10)
        << Pad(!m.provider_present ? "absent"
               : m.provider_admits ? "admitted"
                                   : "filtered",
               10)
        << m.text << (odd.empty() ? "" : " (" + odd.substr(2) + ")") << "\n";
  }
  for (const auto &line : r.other_console_lines) out << "  other console line: " << line << "\n";

  session.platform().Report(out);
  for (const auto &u : r.unanswered) {
    // Adds the plural s except for a count of 1: "1 write", "3 writes".
    auto times = [](uint64_t n, const char *what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); };
    if (u.writes) out << times(u.writes, "write") << " to " << sim::Hex(u.port, 2) << ", where no device answers\n";
    if (u.reads)
      out << times(u.reads, "read") << " of " << sim::Hex(u.port, 2) << ", where no device answers (all ones)\n";
  }
  out << "figures: " << r.figures.port_accesses << " port accesses";
  // Instruction count and stack peak are printed for the image engine alone; other engines show
  // just the port accesses.
  if (session.kind() == EngineKind::Image)
    out << ", " << r.figures.instructions << " instructions, peak stack " << r.figures.peak_stack_bytes << " bytes";
  out << "\n";
  for (const auto &n : r.notes) out << "note: " << n << "\n";
}

}  // namespace vantrel::cli
