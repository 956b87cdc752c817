// Command-line options of `vantrel boot`: one table row per option.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "Host/ExitStatus.h"
#include "Host/Number.h"
#include "Scenario.h"
#include "TraceView.h"

namespace vantrel::cli {

// What a run does besides the scenario itself.
struct RunChoices {
  TraceChoice trace;
  std::string vcd;             // non-empty: write the waveform dump here
  bool json = false;           // the report as one JSON document
  std::string image;           // non-empty: boot the real image in the emulator
  std::string variant;         // build-setting variant of the host build or image
  bool provider_late = false;  // install the debug message provider after start-up
  std::set<uint8_t> cmos_set;  // CMOS bytes given with --cmos
};

struct Option {
  const char *name;   // "--cmos"
  const char *value;  // placeholder of the value, or nullptr for a flag
  const char *help;
  std::function<void(sim::Scenario &, RunChoices &, const std::string &)> apply;
  bool repeatable = false;  // may be given more than once (each time for another item)
  // Lines under the option in --help, one per setting value.
  std::vector<const char *> values = {};
  // The value may be left out (--trace) or given inline only (--trace=uart).
  bool optional_value = false;
};

// A mistyped option or value; the message is shown to the user, the tool exits with 2.
using host::UsageError;

const std::vector<Option> &Options();
// Adds every option of the table to `boot` (CLI11): applied as the command line gives
// them, in its order, into `scenario` and `run`; a value option not marked repeatable
// may be given once.
void AddBootOptions(CLI::App &boot, sim::Scenario &scenario, RunChoices &run);
// Checks what only the whole command line shows: the image to boot against the variant.
void CheckChoices(RunChoices &run);
using host::ParseNumber;
// A status by name or number; an unknown name is refused with the list of valid ones.
uint64_t ParseStatus(const std::string &text);

}  // namespace vantrel::cli
