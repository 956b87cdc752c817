// What one `vantrel boot` found out, gathered once and shown as text or as JSON: the
// returned status, the SMM database, what each UART received, the settings the module
// read and what it decided from them, figures and virtual time.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Options.h"
#include "Session.h"
#include "TraceView.h"

namespace vantrel::cli {

struct UartReport {
  std::string name;  // "primary 0x3F8"
  bool present = true;
  uint32_t rate = 0;
  unsigned divisor = 0;
  std::string format;  // "8N1"
  bool fifos = false;
  std::string bytes;  // everything the line carries
  uint64_t lost = 0, discarded = 0;
  bool transmitting = true;
};

// One message the start-up routes, and what each sink's filter made of it.
struct MessageReport {
  uint32_t level = 0;
  std::string text;             // without the line end
  bool console_admits = false;  // the level meets the console level
  bool on_console = false;      // the text reached the primary UART's line
  bool provider_present = false;
  bool provider_admits = false;
  bool at_provider = false;
};

struct RunReport {
  std::string engine, variant;
  std::string board;  // the module's board settings: name, ACPI I/O base, PCI Express window
  uint16_t acpi_io_base = 0;
  uint64_t pci_express_base = 0;
  uint64_t status = 0;
  std::string hob_list_at_start, hob_list_after_end_of_dxe;
  uint64_t frequency = 0, tsc_hz = 0;
  bool end_of_dxe = false, cet = false;
  std::vector<std::string> end_of_dxe_trace;
  std::string frequency_hob_after_end_of_dxe;  // what a lookup from SMM finds then
  uint64_t reads_outside_smram_after_end_of_dxe = 0;
  struct DatabaseEntry {
    unsigned handle;
    std::string protocol, interface;
  };
  std::vector<DatabaseEntry> database;
  std::vector<UartReport> uarts;
  // Settings the module read: nullopt when it never read them.
  std::optional<uint8_t> cmos_rate_byte;
  std::optional<uint8_t> platform_mode;
  uint32_t console_level = 0;
  std::string console_level_source;  // "CMOS 0x7A..0x7D", "built-in default", "not read"
  std::optional<uint32_t> provider_mask;
  std::vector<MessageReport> messages;
  std::vector<std::string> other_console_lines;  // console lines no start-up message explains
  runner::RunFigures figures;
  uint64_t total_ps = 0;
  std::vector<Phase> phases;
  std::vector<std::string> notes;
  struct UnansweredPort {
    uint16_t port;
    uint64_t reads, writes;
  };
  std::vector<UnansweredPort> unanswered;  // ports no device decodes, that the module used
  int exit_status = 0;
};

// Runs the scenario's boot (and End of DXE, a late provider) and gathers the report.
// `origin_ps` receives the virtual time of the entry call, `boot_end` the trace size
// when the entry point returned.
RunReport RunBoot(runner::Session &session, const sim::Scenario &scenario, const RunChoices &run, uint64_t &origin_ps,
                  size_t &boot_end);

void PrintText(const RunReport &report, runner::Session &session, std::ostream &out);
// "board: NAME (ACPI I/O base 0x0500, PCI Express window 0x80000000)"
std::string BoardLine(runner::Session &session);
// What each UART received and the line format it ended with.
std::vector<UartReport> UartReports(sim::Platform &platform);
// "ERROR INFO VERBOSE" for a level mask; unnamed bits in hex.
std::string LevelNames(uint32_t level);
// The rate CMOS 0x6F selects (bits 2..1 index CMOS_SERIAL_RATES).
uint32_t RateOfCmosByte(uint8_t byte);

}  // namespace vantrel::cli
