// vantrel qemu: the image on QEMU's q35 machine, run in System Management Mode by the
// bare-metal harness (Tools/Qemu/), with vantrel boot's options wherever the harness has
// the setting; shows the harness's report and what each UART received as vantrel boot
// shows a run, and exits with vantrel boot's statuses. With --gdb, QEMU starts paused
// with its gdbstub on a socket of its own and gdb stops at the module's entry point.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace vantrel::cli {

struct QemuChoices {
  std::string image;                         // empty: the default board's build (or --variant's)
  std::string variant;                       // a test board's build
  std::vector<std::string> harness_options;  // the harness's command line: "hob=no-frequency", ...
  std::vector<std::string> peeks;            // module globals the harness reports after the start
  std::string keep;                          // non-empty: keep the console files in this directory
  double timeout = 60;                       // seconds QEMU may run (after gdb has ended, with --gdb)
  bool gdb = false;
  std::vector<std::string> gdb_arguments;  // for gdb, after "--"
};

struct QemuOption {
  const char *name;   // "--rate"
  const char *value;  // placeholder of the value, or nullptr for a flag
  const char *help;
  std::function<void(QemuChoices &, const std::string &)> apply;
  bool repeatable = false;
};

// vantrel qemu's own options: vantrel boot's that the harness supports, then its own.
const std::vector<QemuOption> &QemuOptions();
// Adds them to `qemu` (CLI11), applied into `choices` in the command line's order; every
// other vantrel boot option is refused by name (UsageError); arguments after "--" are
// gdb's.
void AddQemuOptions(CLI::App &qemu, QemuChoices &choices);
// Checks what only the whole command line shows and fills in the default image.
void FinishQemuChoices(QemuChoices &choices);
// What --help shows after the options.
extern const char *const kQemuHelp;

// Boots on QEMU and prints the report; returns vantrel boot's exit status.
int RunQemu(const QemuChoices &choices, std::ostream &out, std::ostream &err);

}  // namespace vantrel::cli
