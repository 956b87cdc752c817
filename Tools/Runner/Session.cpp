#include "Session.h"


namespace vantrel {

const char *EngineName(Engine engine) { return engine == Engine::Host ? "host build" : "emulated image"; }

std::string Session::DefaultImagePath(const std::string &variant) {
  std::string dir = VANTREL_FIRMWARE_DIR;
  return variant.empty() ? dir + "/Vantrel.efi" : dir + "/variants/Vantrel-" + variant + ".efi";
}

namespace {
unsigned created[2] = {0, 0};
}  // namespace

unsigned Session::Created(Engine engine) { return created[engine == Engine::Host ? 0 : 1]; }

Session::Session(const sim::Scenario &scenario, Engine engine, const std::string &variant,
                 const std::string &image_path)
    : engine_(engine) {
  ++created[engine == Engine::Host ? 0 : 1];
  backend_ = engine == Engine::Host ? MakeHostEngine(variant)
                                    : MakeImageEngine(image_path.empty() ? DefaultImagePath(variant) : image_path);
  platform_ = std::make_unique<sim::Platform>(scenario, *backend_);
  backend_->Attach(*platform_);
}

Session::~Session() {
  platform_.reset();
  backend_.reset();
}

uint64_t Session::Boot() {
  return backend_->CallModule(backend_->EntryPoint(), {platform_->image_handle(), platform_->system_table()});
}

uint64_t Session::Call(const std::string &symbol, const std::vector<uint64_t> &args, bool efiapi) {
  const uint64_t fn = backend_->SymbolAddress(symbol);
  return efiapi ? backend_->CallModule(fn, args) : backend_->CallNative(fn, args);
}

uint64_t Session::Symbol(const std::string &symbol) const { return backend_->SymbolAddress(symbol); }

RunFigures Session::Figures() const { return backend_->Figures(); }

Session::Outcome Session::Collect() const {
  Outcome o;
  for (const auto &e : platform_->machine().Trace()) o.trace.push_back(e.ToString());
  o.observations = platform_->Observe();
  return o;
}

}  // namespace vantrel
