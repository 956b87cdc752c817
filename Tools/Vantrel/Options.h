// Command-line options of `vantrel boot`: one table row per option.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Scenario.h"
#include "TraceView.h"

namespace vantrel::front {

// What a run does besides the scenario itself.
struct RunChoices {
  TraceChoice trace;
  std::string vcd;      // non-empty: write the waveform dump here
  bool json = false;    // the report as one JSON document
  std::string image;    // non-empty: boot the real image in the emulator
  std::string variant;  // build-setting variant of the host build or image
  bool provider_late = false;  // install the debug message provider after start-up
};

struct Option {
  const char *name;   // "--cmos"
  const char *value;  // placeholder of the value, or nullptr for a flag
  const char *help;
  std::function<void(sim::Scenario &, RunChoices &, const std::string &)> apply;
  // Lines under the option in --help, one per setting value.
  std::vector<const char *> values = {};
  // The value may be left out (--trace) or given inline only (--trace=uart).
  bool optional_value = false;
};

// Thrown for a mistyped option or value; the message is shown to the user.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const std::vector<Option> &Options();
uint64_t ParseNumber(const std::string &text, uint64_t max, const std::string &what);
uint64_t ParseStatus(const std::string &text);

}  // namespace vantrel::front
