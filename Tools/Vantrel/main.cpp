// vantrel: boot the SMM driver on the simulated platform and show what it did, show what
// a built image, firmware file or volume holds, or look a symbol up in the linker map.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>
#include <vector>

#include <fstream>

#include "Inspect.h"
#include "Options.h"
#include "PeImage.h"
#include "Qemu.h"
#include "Report.h"
#include "Session.h"
#include "SymbolMap.h"
#include "Vcd.h"

using namespace vantrel;
using namespace vantrel::runner;

namespace {

void Usage(std::ostream &out) {
  out << "usage: vantrel boot [options]\n"
         "       vantrel qemu [options]   the image on QEMU's q35 machine in SMM (vantrel qemu --help)\n"
         "       vantrel inspect FILE\n"
         "       vantrel symbol NAME [--image PATH]   the RVA of a symbol in the image's linker map\n\n"
         "inspect: the PE facts, board settings and firmware-file facts of an .efi, .ffs or\n"
         ".fv file, checked as the SMM core and vantrel-package --check check them.\n\n"
         "boot: "
         "Boots the Vantrel SMM driver on a simulated server board (host build by default,\n"
         "the real image in a CPU emulator with --image) and shows the returned status, the\n"
         "virtual time the start-up took, the settings the module read and what it made of\n"
         "them, the protocols it left in the SMM database and what each UART received.\n\n"
         "The default board: CMOS admits every debug level and selects 115200 bit/s, both\n"
         "Super I/O UARTs (primary 0x3F8, secondary 0x2F8) start inactive, a HOB list with the\n"
         "frequency HOB is published, no debug message provider is present. Its chipset\n"
         "decodes the ACPI I/O block and the PCI Express window where the module's board\n"
         "settings put them.\n\n"
         "exit status: 0 the module returned success, 1 it returned an error or a warning\n"
         "(the status is shown), 2 an option or input was refused, 3 the run could not\n"
         "complete (the module faulted or hung; a report says where).\n\noptions:\n";
  for (const auto &o : cli::Options()) {
    std::string head = std::string("  ") + o.name;
    if (o.value) head += std::string(o.optional_value ? "" : " ") + o.value;
    out << head << std::string(head.size() < 34 ? 34 - head.size() : 1, ' ') << o.help << "\n";
    for (const char *line : o.values) out << std::string(36, ' ') << line << "\n";
  }
  out << "  --help                          show this text\n\n"
         "Numbers are decimal or 0x-hex.\n";
}

// A run that faulted or hung: where it stopped, what the UARTs and the database hold
// up to there, and with --trace the trace (a hung run ends in a long run of the same
// access, which the trace view folds into one line).
int ReportStoppedRun(Session &session, const cli::RunChoices &run, const RunError &error, uint64_t origin_ps) {
  const RunFigures f = session.Figures();
  if (run.json) {
    std::cout << "{\n  \"engine\": " << cli::JsonText(EngineName(session.kind())) << ",\n  \"exit_status\": 3,\n"
              << "  \"error\": " << cli::JsonText(error.what()) << ",\n  \"stopped_in\": " << cli::JsonText(error.where)
              << ",\n  \"figures\": {\"port_accesses\": " << f.port_accesses << ", \"instructions\": " << f.instructions
              << ", \"peak_stack_bytes\": " << f.peak_stack_bytes
              << "},\n  \"time\": {\"total_us\": " << cli::Micros(session.platform().machine().NowPs() - origin_ps)
              << "}\n}\n";
    return 3;
  }
  std::cout << "Vantrel on the simulated platform (" << EngineName(session.kind())
            << (run.variant.empty() ? "" : ", variant " + run.variant) << ")\n";
  std::cout << cli::BoardLine(session) << "\n";
  std::cout << "the run could not complete: " << error.what() << "\n";
  std::cout << "stopped in: " << (error.where.empty() ? "(not known)" : error.where) << "\n";
  std::cout << "virtual time: " << cli::Duration(session.platform().machine().NowPs() - origin_ps)
            << " from the entry call until it stopped\n";
  session.platform().Report(std::cout);
  std::cout << "figures: " << f.port_accesses << " port accesses";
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

void WriteVcd(Session &session, const cli::RunChoices &run, uint64_t origin_ps) {
  if (run.vcd.empty()) return;
  std::ofstream vcd(run.vcd);
  cli::WriteVcd(vcd, session.platform(), session.platform().machine().Trace(), origin_ps);
  if (!vcd) throw std::runtime_error("cannot write " + run.vcd);
}

int Boot(const sim::Scenario &scenario, const cli::RunChoices &run) {
  const EngineKind engine = run.image.empty() ? EngineKind::Host : EngineKind::Image;
  Session session(scenario, engine, run.variant, run.image);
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
    cli::PrintJson(report, std::cout);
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
int Symbol(int argc, char **argv) {
  std::string name, image = std::string(VANTREL_FIRMWARE_DIR) + "/Vantrel.efi";
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--image" && i + 1 < argc)
      image = argv[++i];
    else if (name.empty() && arg.rfind("--", 0) != 0)
      name = arg;
    else
      throw cli::UsageError("usage: vantrel symbol NAME [--image PATH]");
  }
  if (name.empty()) throw cli::UsageError("usage: vantrel symbol NAME [--image PATH]");
  const PeImage pe = PeImage::ReadFile(image);
  const SymbolMap map = SymbolMap::Read(SymbolMap::PathFor(image), pe.preferred_base(), pe.image_size());
  if (!map.error().empty()) throw std::runtime_error(map.error());
  const auto rva = map.Rva(name);
  if (!rva) throw std::runtime_error("no symbol " + name + " in " + map.path());
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", unsigned(*rva));
  std::cout << text << "\n";
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    Usage(argc < 2 ? std::cerr : std::cout);
    return argc < 2 ? 2 : 0;
  }
  if (std::strcmp(argv[1], "inspect") == 0) {
    if (argc != 3 || std::strcmp(argv[2], "--help") == 0) {
      Usage(argc == 3 ? std::cout : std::cerr);
      return argc == 3 ? 0 : 2;
    }
    return cli::Inspect(argv[2], std::cout, std::cerr);
  }
  if (std::strcmp(argv[1], "symbol") == 0) {
    try {
      return Symbol(argc, argv);
    } catch (const cli::UsageError &e) {
      std::cerr << "vantrel: " << e.what() << "\n";
      return 2;
    } catch (const std::exception &e) {
      std::cerr << "vantrel: " << e.what() << "\n";
      return 1;
    }
  }
  if (std::strcmp(argv[1], "qemu") == 0) {
    try {
      const std::vector<std::string> arguments(argv + 2, argv + argc);
      for (const auto &a : arguments) {
        if (a == "--") break;
        if (a == "--help" || a == "-h") {
          cli::QemuUsage(std::cout);
          return 0;
        }
      }
      return cli::RunQemu(cli::ParseQemuArguments(arguments), std::cout, std::cerr);
    } catch (const cli::UsageError &e) {
      std::cerr << "vantrel qemu: " << e.what() << "\n";
      return 2;
    } catch (const PeError &e) {
      std::cerr << "vantrel qemu: " << e.what() << "\n";
      return 2;
    } catch (const std::exception &e) {
      std::cerr << "vantrel qemu: the run could not complete: " << e.what() << "\n";
      return 3;
    }
  }
  if (std::strcmp(argv[1], "boot") != 0) {
    std::cerr << "vantrel: unknown command '" << argv[1] << "' (try: vantrel --help)\n";
    return 2;
  }
  sim::Scenario scenario;
  cli::RunChoices run;
  try {
    std::set<std::string> given;
    for (int i = 2; i < argc; ++i) {
      std::string arg = argv[i], value;
      if (arg == "--help" || arg == "-h") {
        Usage(std::cout);
        return 0;
      }
      auto eq = arg.find('=');
      bool inline_value = arg.rfind("--", 0) == 0 && eq != std::string::npos;
      if (inline_value) value = arg.substr(eq + 1), arg = arg.substr(0, eq);
      const cli::Option *option = nullptr;
      for (const auto &o : cli::Options())
        if (arg == o.name) option = &o;
      if (!option) throw cli::UsageError("unknown option '" + arg + "' (see vantrel boot --help)");
      if (option->value && !option->optional_value && !option->repeatable && !given.insert(arg).second)
        throw cli::UsageError(arg + " is given twice");
      if (option->optional_value) {
        // The value, if any, is given inline: --trace=uart.
      } else if (option->value && !inline_value) {
        if (i + 1 >= argc) throw cli::UsageError(arg + " needs a value: " + option->value);
        value = argv[++i];
      } else if (!option->value && inline_value) {
        throw cli::UsageError(arg + " takes no value");
      }
      option->apply(scenario, run, value);
    }
    cli::CheckChoices(run);
    return Boot(scenario, run);
  } catch (const cli::UsageError &e) {
    std::cerr << "vantrel: " << e.what() << "\n";
    return 2;
  } catch (const PeError &e) {  // the image given cannot be booted
    std::cerr << "vantrel: " << e.what() << "\n";
    return 2;
  } catch (const std::exception &e) {
    std::cerr << "vantrel: the run could not complete: " << e.what() << "\n";
    return 3;
  }
}
