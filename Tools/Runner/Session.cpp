/*
 * Puts one module, one engine and one simulated platform together and forwards boots, calls and
 * queries to them. The constructor creates the engine, reads the module's board settings, builds
 * the platform from the scenario completed with those settings, and only then attaches the engine
 * to it. Boot, Call and Symbol go through the engine, while Collect reads the platform, so two
 * engines' results can be compared.
 */
#include "Session.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "HostModule.h"
#include "Host/InputFile.h"

namespace vantrel::runner {

const char *EngineName(EngineKind engine) { return engine == EngineKind::Host ? "host build" : "emulated image"; }

std::string Session::DefaultImagePath(const std::string &variant) {
  std::string dir = VANTREL_FIRMWARE_DIR;
  return variant.empty() ? dir + "/Vantrel.efi" : dir + "/variants/" + variant + "/Vantrel.efi";
}

board::Board Session::ModuleBoard(const std::string &path) {
  // Sessions come by the hundred in a test run, most on the same few files.
  static std::map<std::string, std::pair<std::filesystem::file_time_type, board::Board>> cache;
  // The stamp is taken before the read, so a file replaced in between is stored under its old time
  // and read again at the next lookup. When the time cannot be had, the cache is neither used nor
  // filled.
  std::error_code ec;
  const auto stamp = std::filesystem::last_write_time(path, ec);
  if (auto it = cache.find(path); !ec && it != cache.end() && it->second.first == stamp) return it->second.second;
  const std::vector<uint8_t> bytes = host::ReadInputFile(path, 256ull << 20, "a module build");
  const auto found = board::FindRecord(bytes, path);
  board::Board b = found ? found->board : board::ReferenceBoard();
  if (!ec) cache[path] = {stamp, b};
  return b;
}

Session::Session(const sim::Scenario &scenario, EngineKind engine, const std::string &variant,
                 const std::string &image_path)
    : kind_(engine) {
  const std::string image = image_path.empty() ? DefaultImagePath(variant) : image_path;
  // The engine reads and checks the module first, so a module it refuses is refused as such.
  engine_ = engine == EngineKind::Host ? MakeHostEngine(variant) : MakeImageEngine(image);
  board_ = ModuleBoard(engine == EngineKind::Host ? HostModule::PathFor(variant) : image);
  // A copy, so the caller's scenario keeps its unset fields; a value the scenario does set wins
  // over the board's.
  sim::Scenario board_scenario = scenario;
  if (!board_scenario.acpi_io_base) board_scenario.acpi_io_base = uint16_t(board_.Get("PcdAcpiIoPortBaseAddress"));
  if (!board_scenario.pci_express_base) board_scenario.pci_express_base = board_.Get("PcdPciExpressBaseAddress");
  if (!board_scenario.uart_base) board_scenario.uart_base = uint16_t(board_.Get("PcdSerialRegisterBase"));
  if (!board_scenario.uart_stride) board_scenario.uart_stride = uint16_t(board_.Get("PcdSerialRegisterStride"));
  platform_ = std::make_unique<sim::Platform>(board_scenario, *engine_);
  engine_->Attach(*platform_);
}

// The platform was built with a reference to the engine, so it goes first, while the engine still
// exists.
Session::~Session() {
  platform_.reset();
  engine_.reset();
}

uint64_t Session::Boot() {
  return engine_->CallEfiapi(engine_->EntryPoint(), {platform_->image_handle(), platform_->system_table()});
}

uint64_t Session::Call(const std::string &symbol, const std::vector<uint64_t> &args, bool efiapi) {
  const uint64_t fn = engine_->SymbolAddress(symbol);
  return efiapi ? engine_->CallEfiapi(fn, args) : engine_->CallInternal(fn, args);
}

uint64_t Session::Symbol(const std::string &symbol) const { return engine_->SymbolAddress(symbol); }

void Session::WatchOutsideSmram(bool on) { engine_->WatchOutsideSmram(on); }
uint64_t Session::OutsideSmramReads() const { return engine_->OutsideSmramReads(); }

RunFigures Session::Figures() const { return engine_->Figures(); }

// A folded event with count 3 adds three equal lines, so folding does not change the comparison.
Session::Outcome Session::Collect() const {
  Outcome o;
  // One line per event, folded ones too, as the raw trace shows them.
  for (const auto &e : platform_->machine().Trace()) o.trace.insert(o.trace.end(), e.count, e.ToString());
  o.observations = platform_->Observe();
  return o;
}

}  // namespace vantrel::runner
