// vantrel: boot the SMM driver on the simulated platform and show what it did, show what
// a built image, firmware file or volume holds, or look a symbol up in the linker map.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>
#include <vector>

#include "DebugProvider.h"
#include "Guids.h"
#include "Inspect.h"
#include "Options.h"
#include "PeImage.h"
#include "Session.h"
#include "SymbolMap.h"

using namespace vantrel;

namespace {

void Usage(std::ostream &out) {
  out << "usage: vantrel boot [options]\n"
         "       vantrel inspect FILE\n"
         "       vantrel symbol NAME [--image PATH]   the RVA of a symbol in the image's linker map\n\n"
         "inspect: the PE facts, board settings and firmware-file facts of an .efi, .ffs or\n"
         ".fv file, checked as the SMM core and vantrel-package --check check them.\n\n"
         "boot: "
         "Boots the Vantrel SMM driver on a simulated server board (host build by default,\n"
         "the real image in a CPU emulator with --image) and shows the returned status, the\n"
         "protocols the module left in the SMM database and what each UART received.\n\n"
         "The default board: CMOS admits every debug level and selects 115200 bit/s, both\n"
         "Super I/O UARTs start inactive, a HOB list with the frequency HOB is published,\n"
         "no debug message provider is present. Its chipset decodes the ACPI I/O block and\n"
         "the PCI Express window where the module's board settings put them.\n\noptions:\n";
  for (const auto &o : front::Options()) {
    std::string head = std::string("  ") + o.name + (o.value ? std::string(" ") + o.value : "");
    out << head << std::string(head.size() < 34 ? 34 - head.size() : 1, ' ') << o.help << "\n";
  }
  out << "  --help                          show this text\n\n"
         "Numbers are decimal or 0x-hex. Exit status 2: an option or input was refused;\n"
         "3: the run could not complete (the module faulted or hung; a report says where).\n";
}

// Trace entries from `first` on, a run of the same entry (status polls, a halt loop)
// shown once with its count.
std::vector<std::string> Collapsed(const std::vector<sim::TraceEntry> &trace, size_t first) {
  std::vector<std::string> lines;
  for (size_t i = first, n; i < trace.size(); i += n) {
    for (n = 1; i + n < trace.size() && trace[i + n] == trace[i]; ++n) {
    }
    lines.push_back(trace[i].ToString() + (n > 1 ? "  (x" + std::to_string(n) + ")" : ""));
  }
  return lines;
}

void PrintFigures(Session &session, Engine engine) {
  const RunFigures f = session.Figures();
  std::cout << "figures: " << f.port_accesses << " port accesses";
  if (engine == Engine::Image)
    std::cout << ", " << f.instructions << " instructions, peak stack " << f.peak_stack_bytes << " bytes";
  std::cout << "\n";
}

// A run that faulted or hung: where it stopped, what the UARTs and the database hold
// up to there, and with --trace the trace, repeats collapsed (a hung run ends in a long
// run of the same access).
int ReportStoppedRun(Session &session, const front::RunChoices &run, const RunError &error) {
  std::cout << "the run could not complete: " << error.what() << "\n";
  std::cout << "stopped in: " << (error.where.empty() ? "(not known)" : error.where) << "\n";
  session.platform().Report(std::cout);
  PrintFigures(session, session.engine());
  if (run.trace) {
    std::cout << "trace:\n";
    for (const auto &line : Collapsed(session.platform().machine().Trace(), 0)) std::cout << "  " << line << "\n";
  }
  return 3;
}

int Boot(const sim::Scenario &scenario, const front::RunChoices &run) {
  const Engine engine = run.image.empty() ? Engine::Host : Engine::Image;
  Session session(scenario, engine, run.variant, run.image);
  std::cout << "Vantrel on the simulated platform (" << EngineName(engine)
            << (run.variant.empty() ? "" : ", variant " + run.variant) << ")\n";
  const sim::Platform &platform = session.platform();
  std::cout << "board: " << session.board().name << " (ACPI I/O base " << sim::Hex(platform.acpi_io_base(), 4)
            << ", PCI Express window " << sim::Hex(platform.pci_express_base(), 8) << ")\n";
  if (scenario.cet) std::cout << "CR4.CET set, no shadow stack in use\n";
  uint64_t status = 0;
  std::string hob_list_at_start, hob_list_after_end_of_dxe, frequency_hob_after_end_of_dxe;
  std::vector<std::string> end_of_dxe_trace;
  auto hob_list = [&] { return session.platform().Describe(*session.Variable<uint64_t>("mSmmHobLibHobList")); };
  try {
    status = session.Boot();
    if (run.provider_late)
      session.platform().FindPart<sim::DebugProvider>(sim::DebugProvider::kPartName)->Install();
    hob_list_at_start = hob_list();
    if (scenario.end_of_dxe) {
      const size_t before = session.platform().machine().TraceSize();
      session.SignalEndOfDxe();
      end_of_dxe_trace = Collapsed(session.platform().machine().Trace(), before);
      hob_list_after_end_of_dxe = hob_list();
      // A later lookup from SMM walks the list now in use (or, with none, searches again).
      sim::Platform &p = session.platform();
      const EFI_GUID frequency_guid = PERFORMANCE_COUNTER_FREQUENCY_HOB_GUID;
      const uint64_t guid = p.AllocSmmCore(sizeof(EFI_GUID), 8);
      *p.HostAs<EFI_GUID>(guid) = frequency_guid;
      frequency_hob_after_end_of_dxe = p.Describe(session.Call("GetFirstGuidHob", {guid}));
    }
  } catch (const RunError &e) {
    return ReportStoppedRun(session, run, e);
  }
  std::cout << "status: " << sim::StatusName(status) << " (" << sim::Hex(status) << ")\n";
  std::cout << "HOB list in use after the start: " << hob_list_at_start << "\n";
  std::cout << "performance-counter frequency: " << *session.Variable<uint64_t>("mPerformanceCounterFrequency")
            << " Hz (TSC " << scenario.tsc_hz << " Hz)\n";
  if (scenario.end_of_dxe) {
    std::cout << "End of DXE signalled; trace during the notification:\n";
    for (const auto &line : end_of_dxe_trace) std::cout << "  " << line << "\n";
    std::cout << "HOB list in use after End of DXE: " << hob_list_after_end_of_dxe << "\n";
    std::cout << "frequency HOB found by a lookup after End of DXE: " << frequency_hob_after_end_of_dxe << "\n";
  }
  session.platform().Report(std::cout);
  PrintFigures(session, engine);
  if (run.trace) {
    std::cout << "trace:\n";
    for (const auto &e : session.platform().machine().Trace()) std::cout << "  " << e.ToString() << "\n";
  }
  return 0;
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
      throw front::UsageError("usage: vantrel symbol NAME [--image PATH]");
  }
  if (name.empty()) throw front::UsageError("usage: vantrel symbol NAME [--image PATH]");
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
    return front::Inspect(argv[2], std::cout, std::cerr);
  }
  if (std::strcmp(argv[1], "symbol") == 0) {
    try {
      return Symbol(argc, argv);
    } catch (const front::UsageError &e) {
      std::cerr << "vantrel: " << e.what() << "\n";
      return 2;
    } catch (const std::exception &e) {
      std::cerr << "vantrel: " << e.what() << "\n";
      return 1;
    }
  }
  if (std::strcmp(argv[1], "boot") != 0) {
    std::cerr << "vantrel: unknown command '" << argv[1] << "' (try: vantrel --help)\n";
    return 2;
  }
  sim::Scenario scenario;
  front::RunChoices run;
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
      const front::Option *option = nullptr;
      for (const auto &o : front::Options())
        if (arg == o.name) option = &o;
      if (!option) throw front::UsageError("unknown option '" + arg + "' (see vantrel boot --help)");
      if (option->value && !option->repeatable && !given.insert(arg).second)
        throw front::UsageError(arg + " is given twice");
      if (option->value && !inline_value) {
        if (i + 1 >= argc) throw front::UsageError(arg + " needs a value: " + option->value);
        value = argv[++i];
      } else if (!option->value && inline_value) {
        throw front::UsageError(arg + " takes no value");
      }
      option->apply(scenario, run, value);
    }
    front::CheckChoices(run);
    return Boot(scenario, run);
  } catch (const front::UsageError &e) {
    std::cerr << "vantrel: " << e.what() << "\n";
    return 2;
  } catch (const PeError &e) {  // the image given cannot be booted
    std::cerr << "vantrel: " << e.what() << "\n";
    return 2;
  } catch (const std::exception &e) {
    std::cerr << "vantrel: " << e.what() << "\n";
    return 3;
  }
}
