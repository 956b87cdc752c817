// vantrel qemu's command line: the vantrel boot options the harness has a setting for,
// turned into its kernel command line (Tools/Qemu/Harness.cpp), a refusal naming any
// other vantrel boot option, and the options of its own (--keep, --gdb, --peek).
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <set>

#include "BoardFile.h"
#include "Options.h"
#include "Qemu.h"
#include "Session.h"

namespace vantrel::cli {

// The callbacks registered by AddQemuOptions keep references to the entries, so the table is a
// static that is built once and not changed afterwards. Each apply function checks its value and
// writes to QemuChoices; nothing is started from here.
const std::vector<QemuOption> &QemuOptions() {
  static const std::vector<QemuOption> options = {
      {"--image", "PATH", "boot this firmware image (default: the default board's build, or --variant's)",
       [](QemuChoices &c, const std::string &v) { c.image = v; }},
      {"--variant", "NAME", "a test board's build: Tests/Boards/NAME.conf, as for vantrel boot",
       [](QemuChoices &c, const std::string &v) {
         // The name is checked first, and the short-circuit keeps an ill-formed one from being
         // made into a path.
         if (!board::ValidBoardName(v) || !std::filesystem::exists(runner::Session::DefaultImagePath(v)))
           throw UsageError("--variant: no build of a test board '" + v + "'");
         c.variant = v;
       }},
      {"--hob", "no-frequency|HZ",
       "the boot-time HOB list: without the frequency HOB (the default: the module measures against the PM "
       "timer) or with one carrying HZ",
       [](QemuChoices &c, const std::string &v) {
         if (v == "none")
           throw UsageError(
               "--hob none: not on QEMU: the harness always publishes a HOB list; --hob no-frequency leaves the "
               "frequency HOB out, so that the module measures against the PM timer");
         // Numbers are passed on in decimal whatever form they were typed in: --hob 0x5F5E100
         // becomes hob=100000000. The limit ~0ull admits the full 64-bit range.
         c.harness_options.push_back(
             v == "no-frequency" ? "hob=no-frequency"
                                 : "hob=" + std::to_string(ParseNumber(v, ~0ull, "--hob (no-frequency or a frequency in Hz)")));
       }},
      {"--smm-hob", "none", "no HOB list in the SMM configuration table (default: a copy of the boot-time list)",
       [](QemuChoices &c, const std::string &v) {
         // The value is mandatory although a single one is accepted; anything else is refused here
         // instead of being passed on.
         if (v != "none")
           throw UsageError("--smm-hob " + v + ": on QEMU only none: the harness publishes a copy of the boot-time list");
         c.harness_options.push_back("smm-hob=none");
       }},
      {"--end-of-dxe", nullptr, "signal End of DXE after the start, in an SMI on page tables that map only SMRAM",
       [](QemuChoices &c, const std::string &) { c.harness_options.push_back("end-of-dxe"); }},
      {"--console-level", "MASK", "console level, written to CMOS 0x7A..0x7D (default 0xFFFFFFFF)",
       [](QemuChoices &c, const std::string &v) {
         // Converted to decimal as well: 0x80000040 is sent as console-level=2147483712.
         c.harness_options.push_back("console-level=" + std::to_string(ParseNumber(v, 0xFFFFFFFFu, "--console-level")));
       }},
      {"--rate", "BITS", "console rate, written to CMOS 0x6F: 115200 (default), 57600, 19200 or 9600",
       [](QemuChoices &c, const std::string &v) {
         // The comparison is on the text, so 0x2580 is refused although it equals 9600. The
         // accepted text can then be passed on unchanged.
         if (v != "115200" && v != "57600" && v != "19200" && v != "9600")
           throw UsageError("--rate: " + v + " is not one of 115200, 57600, 19200, 9600");
         c.harness_options.push_back("rate=" + v);
       }},
      {"--peek", "NAME", "report the module's 64-bit global NAME after the start and after End of DXE (repeatable)",
       [](QemuChoices &c, const std::string &v) { c.peeks.push_back(v); }, true},
      {"--keep", "DIR", "keep the harness's report and each UART's output in DIR (debug.txt, primary.txt, secondary.txt)",
       [](QemuChoices &c, const std::string &v) { c.keep = v; }},
      {"--timeout", "SECONDS", "end a run that has not finished after SECONDS (default 60) with exit status 3",
       [](QemuChoices &c, const std::string &v) { c.timeout = double(ParseNumber(v, 3600, "--timeout", 1)); }},
      {"--gdb", nullptr,
       "start QEMU paused with its gdbstub on a socket of its own and run gdb, stopped at the module's entry "
       "point inside SMM (gdb's own arguments follow --)",
       [](QemuChoices &c, const std::string &) { c.gdb = true; }},
  };
  return options;
}

// Registers three groups: the table's options, the remaining vantrel boot options as refusals, and
// the free arguments for gdb. The callbacks hold a reference to the choices, which must therefore
// outlive the parse. trigger_on_parse runs each callback as its option is met, which keeps the
// order of the command line.
void AddQemuOptions(CLI::App &qemu, QemuChoices &c) {
  // Shared by the callbacks, which run after this function has returned; a plain local set would
  // be gone by then.
  auto given = std::make_shared<std::set<std::string>>();
  for (const QemuOption &o : QemuOptions()) {
    const std::string name = o.name;
    if (!o.value) {
      // A flag carries no value, so apply gets an empty string, and disable_flag_override makes
      // CLI11 refuse forms such as --gdb=1.
      qemu.add_flag(
              name, [&o, &c](int64_t) { o.apply(c, ""); }, o.help)
          ->disable_flag_override()
          ->trigger_on_parse();
      continue;
    }
    // Exactly one value is taken, so values.front() exists and the next word on the command line
    // is parsed on its own.
    qemu.add_option(
            name,
            [&o, &c, given, name](const CLI::results_t &values) {
              // insert reports false when the name is already in the set, so --rate 9600 --rate
              // 19200 stops at the second --rate. A repeatable option such as --peek skips the set
              // altogether.
              if (!o.repeatable && !given->insert(name).second) throw UsageError(name + " is given twice");
              o.apply(c, values.front());
              return true;
            },
            o.help)
        ->option_text(o.value)
        ->expected(1)
        ->allow_extra_args(false)
        ->trigger_on_parse();
  }
  // vantrel boot's other options, known by name and refused, out of the help.
  for (const Option &o : Options()) {
    const std::string name = o.name;
    bool supported = false;
    // Support is decided by name alone. An option added to vantrel boot's table is thus refused
    // here until QemuOptions() has an entry of the same name.
    for (const QemuOption &q : QemuOptions()) supported = supported || name == q.name;
    if (supported) continue;
    // The name is captured by value, because the loop's string is gone when the parse runs.
    CLI::callback_t refuse = [name](const CLI::results_t &) -> bool {
      throw UsageError(name + ": not on QEMU: the harness has no such setting (vantrel qemu --help lists the ones it has)");
    };
    // Taking zero or one value lets both --name and --name VALUE reach the refusal, instead of a
    // complaint from CLI11 about a missing value. The empty group hides the option from --help.
    qemu.add_option(name, refuse, "")->expected(0, 1)->allow_extra_args(false)->trigger_on_parse()->group("");
  }
  // A name without dashes makes this a positional argument that collects the remaining words.
  qemu.add_option("GDB_ARGUMENTS", c.gdb_arguments, "with --gdb, gdb's own arguments, after --");
}

// Runs after the parse, since --image, --variant and --gdb may come in any order and can be judged
// only together.
void FinishQemuChoices(QemuChoices &c) {
  if (!c.gdb_arguments.empty() && !c.gdb) throw UsageError("arguments after -- are gdb's: give --gdb");
  // Borrows vantrel boot's check by copying over the two fields the commands share; what the check
  // changes in this copy is dropped. The default image is filled in afterwards, so the check sees
  // an image only if the user gave one.
  RunChoices run;
  run.image = c.image;
  run.variant = c.variant;
  CheckChoices(run);
  if (c.image.empty()) c.image = runner::Session::DefaultImagePath(c.variant);
}

const char *const kQemuHelp =
    "Boots the image on QEMU's q35 machine with no firmware but its default BIOS: the harness\n"
    "(build/qemu/harness.elf) sets the chipset up, locks the image into TSEG and runs it in\n"
    "System Management Mode as an SMM core would. Shows the harness's report (port 0xE9) and\n"
    "what each UART received; the primary UART sits at the board's PcdSerialRegisterBase,\n"
    "the secondary at 0x2F8. Virtual time follows the instruction count (-icount), so every\n"
    "run is the same. vantrel boot's options that the harness has no setting for are refused\n"
    "by name. With --gdb, arguments after -- go to gdb: vantrel qemu --gdb -- -batch -x FILE.\n"
    "docs/DEBUGGING.md shows a session.\n\n"
    "Numbers are decimal or 0x-hex.";

}  // namespace vantrel::cli
