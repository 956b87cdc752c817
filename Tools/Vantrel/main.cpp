// vantrel: boot the SMM driver on the simulated platform and show what it did, boot it on
// QEMU's q35 machine in SMM, show what a built image, firmware file or volume holds, or
// look a symbol up in the linker map.
#include <functional>
#include <iostream>
#include <sstream>
#include <vector>

#include "Host/InputFile.h"
#include "Host/OutputFile.h"
#include "Host/Text.h"
#include "Host/Tool.h"
#include "HostModule.h"
#include "Inspect.h"
#include "JsonReport.h"
#include "Options.h"
#include "Qemu.h"
#include "Host/PeImage.h"
#include "Report.h"
#include "Session.h"
#include "Host/SymbolMap.h"
#include "Vcd.h"

using namespace vantrel;
using namespace vantrel::runner;
using namespace vantrel::host;

namespace {

constexpr const char *kBootHelp =
    "Boots the Vantrel SMM driver on a simulated server board (host build by default,\n"
    "the real image in a CPU emulator with --image) and shows the returned status, the\n"
    "virtual time the start-up took, the settings the module read and what it made of\n"
    "them, the protocols it left in the SMM database and what each UART received.\n\n"
    "The default board: CMOS admits every debug level and selects 115200 bit/s, both\n"
    "Super I/O UARTs (primary 0x3F8, secondary 0x2F8) start inactive, a HOB list with the\n"
    "frequency HOB is published, no debug message provider is present. Its chipset\n"
    "decodes the ACPI I/O block and the PCI Express window where the module's board\n"
    "settings put them.";

// A run that faulted or hung: where it stopped, what the UARTs and the database hold
// up to there, and with --trace the trace (a hung run ends in a long run of the same
// access, which the trace view folds into one line).
int ReportStoppedRun(Session &session, const cli::RunChoices &run, const RunError &error, uint64_t origin_ps) {
  // Figures are read from the session as it stands after the stop, so they cover only the part of
  // the run that took place.
  const RunFigures f = session.Figures();
  if (run.json) {
    cli::Json document = cli::StoppedRunJson(session, error, origin_ps);
    // The trace is added to the same document before printing, so standard output carries one JSON
    // value whether or not a trace was asked for.
    if (run.trace.enabled)
      document["trace"] = cli::TraceJson(session.platform().machine().Trace(), 0, origin_ps, run.trace);
    cli::PrintJson(document, std::cout);
    return kExitIncomplete;
  }
  std::cout << "Vantrel on the simulated platform (" << EngineName(session.kind())
            << (run.variant.empty() ? "" : ", variant " + run.variant) << ")\n";
  std::cout << cli::BoardLine(session) << "\n";
  std::cout << "the run could not complete: " << error.what() << "\n";
  std::cout << "stopped in: " << (error.where.empty() ? "(not known)" : error.where) << "\n";
  // The machine clock does not start at the entry call, so the origin is subtracted: a stop at
  // 5,000,000 ps with an origin of 2,000,000 ps is shown as 3,000,000 ps of run time.
  std::cout << "virtual time: " << cli::Duration(session.platform().machine().NowPs() - origin_ps)
            << " from the entry call until it stopped\n";
  session.platform().Report(std::cout);
  std::cout << "figures: " << f.port_accesses << " port accesses";
  // Instruction count and peak stack are printed only for the Image engine, which runs the module
  // in the CPU emulator.
  if (session.kind() == EngineKind::Image)
    std::cout << ", " << f.instructions << " instructions, peak stack " << f.peak_stack_bytes << " bytes";
  std::cout << "\n";
  if (run.trace.enabled) {
    std::cout << "trace (time in µs from the entry call):\n";
    for (const auto &line : cli::FormatTrace(session.platform().machine().Trace(), 0, origin_ps, run.trace))
      std::cout << "  " << line << "\n";
  }
  return 3;
}

// Writes the waveform file if a path was given; an empty path means none was requested. The whole
// text is built in memory first, so an exception while formatting leaves the target file
// untouched. Boot calls this before it prints, so an exception here leaves Boot with no report on
// standard output.
void WriteVcd(Session &session, const cli::RunChoices &run, uint64_t origin_ps) {
  if (run.vcd.empty()) return;
  std::ostringstream vcd;
  cli::WriteVcd(vcd, session.platform(), session.platform().machine().Trace(), origin_ps);
  WriteFileAtomically(run.vcd, vcd.str());
}

// Runs one boot and returns the exit status. The session is built outside the try block: an
// exception from its constructor goes straight to the caller, because ReportStoppedRun needs a
// finished session to read from.
int Boot(const sim::Scenario &scenario, const cli::RunChoices &run) {
  // The image path alone picks the engine: an empty path selects Host, any other path selects
  // Image.
  const EngineKind engine = run.image.empty() ? EngineKind::Host : EngineKind::Image;
  Session session(scenario, engine, run.variant, run.image);
  // Declared before the try block so the handler can still use it. RunBoot fills it in; if the run
  // stops before that, it stays 0 and times count from the start of the machine clock.
  uint64_t origin_ps = 0;
  size_t boot_end = 0;
  cli::RunReport report;
  try {
    report = cli::RunBoot(session, scenario, run, origin_ps, boot_end);
  } catch (const RunError &e) {
    WriteVcd(session, run, origin_ps);
    return ReportStoppedRun(session, run, e, origin_ps);
  }
  WriteVcd(session, run, origin_ps);
  if (run.json) {
    cli::Json document = cli::ReportJson(report);
    if (run.trace.enabled)
      document["trace"] = cli::TraceJson(session.platform().machine().Trace(), 0, origin_ps, run.trace);
    cli::PrintJson(document, std::cout);
    // The status comes from the report, so a boot that ran to its end can still return something
    // other than success.
    return report.exit_status;
  }
  cli::PrintText(report, session, std::cout);
  if (run.trace.enabled) {
    std::cout << "trace (time in µs from the entry call):\n";
    for (const auto &line : cli::FormatTrace(session.platform().machine().Trace(), 0, origin_ps, run.trace))
      std::cout << "  " << line << "\n";
  }
  return report.exit_status;
}

// vantrel symbol NAME [--image PATH]: the RVA of a symbol, from the linker map beside
// the image.
int Symbol(const std::string &name, const std::string &image) {
  // The image is opened first because reading the map takes its preferred base and size. The image
  // must therefore be readable even though the name is searched for in the map alone.
  const PeImage pe = PeImage::ReadFile(image);
  const SymbolMap map = SymbolMap::Read(SymbolMap::PathFor(image), pe.preferred_base(), pe.image_size());
  // A map that could not be used is reported through error() and not thrown by Read, so it has to
  // be tested before any lookup.
  if (!map.error().empty()) throw std::runtime_error(map.error());
  const auto rva = map.Rva(name);
  // The test is for presence, not value, so a symbol at RVA 0 is still printed.
  if (!rva) throw std::runtime_error("no symbol " + Printable(name) + " in " + map.path());
  std::cout << Hex(*rva) << "\n";
  return kExitSuccess;
}

// Runs `run`, turning a module that cannot be booted (an image the PE checks refuse, a
// file that cannot be read, a damaged board record) into refused input: exit 2.
int RefusingBadModules(const std::function<int()> &run) {
  try {
    return run();
  } catch (const PeError &e) {
    throw UsageError(e.what());
  } catch (const InputError &e) {
    throw UsageError(e.what());
  } catch (const board::BoardError &e) {
    throw UsageError(e.what());
  }
}

// --version: the tool's, and the board the module a boot would run was built for.
int Version(const cli::RunChoices *run) {
  std::cout << VersionText("vantrel") << "\n";
  if (!run) return kExitSuccess;
  const std::string module = run->image.empty() ? HostModule::PathFor(run->variant) : run->image;
  std::cout << module << ": built for board " << Session::ModuleBoard(module).name << "\n";
  return kExitSuccess;
}

}  // namespace

// Options are bound to local variables that parsing fills in, and the lambda given to RunTool then
// reads them by reference. Those variables must stay in scope until RunTool returns, and a new
// option's variable must be declared before the lambda.
int main(int argc, char **argv) {
  CLI::App app(
      "Boots the Vantrel SMM driver on a simulated board, shows what a built image, firmware\n"
      "file or volume holds, or looks a symbol up in the linker map.",
      "vantrel");
  PrepareApp(app);
  // Zero subcommands must be accepted so that `vantrel --version` parses; a bare `vantrel` gets
  // through too and is answered with the help text in the lambda.
  app.require_subcommand(0, 1);
  app.footer(kExitStatusHelp);
  bool version = false;
  app.add_flag("--version", version, "show the version and exit");

  CLI::App *boot = app.add_subcommand("boot", "boot the module on a simulated board and report what it did");
  sim::Scenario scenario;
  cli::RunChoices run;
  // Kept apart from `version` because `vantrel boot --version` also names the module's board,
  // while `vantrel --version` does not.
  bool boot_version = false;
  boot->add_flag("--version", boot_version, "show the version and the board the module to boot was built for");
  cli::AddBootOptions(*boot, scenario, run);
  boot->footer(std::string(kBootHelp) + "\n\nNumbers are decimal or 0x-hex.\n\n" + kExitStatusHelp);

  CLI::App *qemu = app.add_subcommand("qemu", "boot the image on QEMU's q35 machine in SMM, through the harness");
  cli::QemuChoices qemu_choices;
  cli::AddQemuOptions(*qemu, qemu_choices);
  qemu->footer(std::string(cli::kQemuHelp) + "\n\n" + kExitStatusHelp);

  CLI::App *inspect = app.add_subcommand("inspect", "show what an .efi, .ffs or .fv file holds");
  inspect->footer(
      "The PE facts, board settings and firmware-file facts of an .efi, .ffs or .fv file, checked as\n"
      "the SMM core and vantrel-package --check check them.\n\n" +
      std::string(kExitStatusHelp));
  std::string inspect_path;
  inspect->add_option("FILE", inspect_path, "the image, firmware file or volume")->required();

  CLI::App *symbol = app.add_subcommand("symbol", "print the RVA of a symbol, from the image's linker map");
  std::string symbol_name, symbol_image = std::string(VANTREL_FIRMWARE_DIR) + "/Vantrel.efi";
  symbol->add_option("NAME", symbol_name, "a function or global of the module")->required();
  symbol->add_option("--image", symbol_image, "the image whose map (beside it) is read")->option_text("PATH");
  symbol->footer(kExitStatusHelp);

  return RunTool(app, argc, argv, [&]() -> int {
    if (version) return Version(nullptr);
    // A subcommand converts to true when it was given on the command line. At most one can be, so
    // the order of these tests matters only for --version, which wins over all of them.
    if (*inspect) return cli::Inspect(inspect_path, std::cout, std::cerr);
    if (*symbol) {
      if (symbol_image.empty()) throw UsageError("--image: an empty path");
      try {
        return RefusingBadModules([&] { return Symbol(symbol_name, symbol_image); });
      } catch (const UsageError &) {
        throw;
      } catch (const std::exception &e) {  // the map holds no such symbol
        std::cerr << "vantrel: " << e.what() << "\n";
        return kExitRefused;
      }
    }
    if (*qemu) {
      // Completes the parsed choices before RunQemu uses them; it sits outside RefusingBadModules,
      // so its exceptions reach RunTool unconverted.
      cli::FinishQemuChoices(qemu_choices);
      return RefusingBadModules([&] { return cli::RunQemu(qemu_choices, std::cout, std::cerr); });
    }
    // No subcommand was given: the help goes to standard error, with a usage status, so standard
    // output stays empty.
    if (!*boot) {
      std::cerr << app.help() << "\n";
      return kExitUsage;
    }
    // Comes before both uses of `run`, so the choices are checked for `boot --version` as well as
    // for a real boot.
    cli::CheckChoices(run);
    if (boot_version) return Version(&run);
    try {
      return RefusingBadModules([&] { return Boot(scenario, run); });
    } catch (const UsageError &) {
      throw;
    } catch (const std::exception &e) {
      std::cerr << "vantrel: the run could not complete: " << e.what() << "\n";
      return kExitIncomplete;
    }
  });
}
