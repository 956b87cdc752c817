// vantrel: boot the SMM driver on the simulated platform and show what it did.
#include <cstring>
#include <iostream>
#include <vector>

#include "DebugProvider.h"
#include "Guids.h"
#include "Options.h"
#include "Session.h"

using namespace vantrel;

namespace {

void Usage(std::ostream &out) {
  out << "usage: vantrel boot [options]\n\n"
         "Boots the Vantrel SMM driver on a simulated server board (host build by default,\n"
         "the real image in a CPU emulator with --image) and shows the returned status, the\n"
         "protocols the module left in the SMM database and what each UART received.\n\n"
         "The default board: CMOS admits every debug level and selects 115200 bit/s, both\n"
         "Super I/O UARTs start inactive, a HOB list with the frequency HOB is published,\n"
         "no debug message provider is present.\n\noptions:\n";
  for (const auto &o : front::Options()) {
    std::string head = std::string("  ") + o.name + (o.value ? std::string(" ") + o.value : "");
    out << head << std::string(head.size() < 34 ? 34 - head.size() : 1, ' ') << o.help << "\n";
  }
  out << "  --help                          show this text\n";
}

int Boot(const sim::Scenario &scenario, const front::RunChoices &run) {
  const Engine engine = run.image.empty() ? Engine::Host : Engine::Image;
  Session session(scenario, engine, run.variant, run.image);
  const uint64_t status = session.Boot();
  if (run.provider_late)
    session.platform().FindPart<sim::DebugProvider>(sim::DebugProvider::kPartName)->Install();
  auto hob_list = [&] { return session.platform().Describe(*session.Variable<uint64_t>("mSmmHobLibHobList")); };
  const std::string hob_list_at_start = hob_list();
  std::vector<std::string> end_of_dxe_trace;
  std::string hob_list_after_end_of_dxe, frequency_hob_after_end_of_dxe;
  if (scenario.end_of_dxe) {
    const size_t before = session.platform().machine().TraceSize();
    session.SignalEndOfDxe();
    const auto &trace = session.platform().machine().Trace();
    // Runs of the same entry (status polls) are shown once with their count.
    for (size_t i = before, n; i < trace.size(); i += n) {
      for (n = 1; i + n < trace.size() && trace[i + n] == trace[i]; ++n) {
      }
      end_of_dxe_trace.push_back(trace[i].ToString() + (n > 1 ? "  (x" + std::to_string(n) + ")" : ""));
    }
    hob_list_after_end_of_dxe = hob_list();
    // A later lookup from SMM walks the list now in use (or, with none, searches again).
    sim::Platform &p = session.platform();
    const EFI_GUID frequency_guid = PERFORMANCE_COUNTER_FREQUENCY_HOB_GUID;
    const uint64_t guid = p.AllocSmmCore(sizeof(EFI_GUID), 8);
    *p.HostAs<EFI_GUID>(guid) = frequency_guid;
    frequency_hob_after_end_of_dxe = p.Describe(session.Call("GetFirstGuidHob", {guid}));
  }
  std::cout << "Vantrel on the simulated platform (" << EngineName(engine)
            << (run.variant.empty() ? "" : ", variant " + run.variant) << ")\n";
  if (scenario.cet) std::cout << "CR4.CET set, no shadow stack in use\n";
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
  const RunFigures f = session.Figures();
  std::cout << "figures: " << f.port_accesses << " port accesses";
  if (engine == Engine::Image)
    std::cout << ", " << f.instructions << " instructions, peak stack " << f.peak_stack_bytes << " bytes";
  std::cout << "\n";
  if (run.trace) {
    std::cout << "trace:\n";
    for (const auto &e : session.platform().machine().Trace()) std::cout << "  " << e.ToString() << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    Usage(argc < 2 ? std::cerr : std::cout);
    return argc < 2 ? 2 : 0;
  }
  if (std::strcmp(argv[1], "boot") != 0) {
    std::cerr << "vantrel: unknown command '" << argv[1] << "' (try: vantrel boot --help)\n";
    return 2;
  }
  sim::Scenario scenario;
  front::RunChoices run;
  try {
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
      if (option->value && !inline_value) {
        if (i + 1 >= argc) throw front::UsageError(arg + " needs a value: " + option->value);
        value = argv[++i];
      } else if (!option->value && inline_value) {
        throw front::UsageError(arg + " takes no value");
      }
      option->apply(scenario, run, value);
    }
    return Boot(scenario, run);
  } catch (const front::UsageError &e) {
    std::cerr << "vantrel: " << e.what() << "\n";
    return 2;
  } catch (const std::exception &e) {
    std::cerr << "vantrel: " << e.what() << "\n";
    return 1;
  }
}
