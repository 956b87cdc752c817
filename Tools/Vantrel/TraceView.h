// How the front end shows the machine's trace: every line stamped with its virtual time,
// runs of one access folded into one line, bytes written to a transmit register gathered
// into the text they carry, and a choice of device groups.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Machine.h"

namespace vantrel::cli {

enum class Group { Sio, Uart, Cmos, Pci, Timer, Services, Cpu, Other };
constexpr unsigned kAllGroups = 0xFF;
const char *GroupName(Group group);
Group GroupOf(const sim::TraceEntry &entry);

struct TraceChoice {
  bool enabled = false;
  bool raw = false;              // one line per access, nothing folded
  unsigned groups = kAllGroups;  // bit per Group
};
// "uart,cmos", "raw", "raw,sio" or "" (everything, folded); throws UsageError.
TraceChoice ParseTraceChoice(const std::string &value);

// Virtual time in µs with nanosecond digits ("1234.567"), and a duration as people
// say it ("27 µs", "1.27 ms", "2.5 s").
std::string Micros(uint64_t ps);
std::string Duration(uint64_t ps);

// Trace lines from entry `from` on, each starting with its time in µs since `origin_ps`.
std::vector<std::string> FormatTrace(const std::vector<sim::TraceEntry> &trace, size_t from, uint64_t origin_ps,
                                     const TraceChoice &choice);

// Where the start-up's virtual time went: Super I/O, UART set-up, each message's output
// (named by its text), timer measurement, accesses to ports no device decodes (when
// there are any), and the rest.
struct Phase {
  std::string name;
  uint64_t ps = 0;
};
std::vector<Phase> SplitTime(const std::vector<sim::TraceEntry> &trace, size_t begin, size_t end, uint64_t total_ps);

// C-style escapes for control characters, as the UART text is shown.
std::string Escape(const std::string &bytes);

}  // namespace vantrel::cli
