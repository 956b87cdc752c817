// The one table of exit statuses every tool exits by (stated once, in the README), and
// the error that means "refused before anything ran".
#pragma once

#include <stdexcept>

namespace vantrel::host {

// The exit statuses of every tool (README, "Exit statuses").
enum ExitStatus : int {
  kExitSuccess = 0,     // done; the module returned success; the file is good
  kExitRefused = 1,     // the module returned an error or a warning, or the file checked is bad
  kExitUsage = 2,       // an option or an input was refused before anything ran
  kExitIncomplete = 3,  // the run could not complete: the module faulted or hung, output not written
};

// The table as each tool's --help ends.
inline constexpr const char *kExitStatusHelp =
    "exit status: 0 success (the module returned success, the file is good), 1 the module or the file\n"
    "said no (an error or warning returned, a damaged file), 2 an option or input was refused, 3 the\n"
    "run could not complete (the module faulted or hung, an output could not be written).";

// A mistyped option or value, or an input that cannot be used: exit 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace vantrel::host
