// The host engine: a fresh copy of the host build of the module, wired to the
// simulated machine through the CPU seam and to the platform's services through
// Microsoft-x64 thunks, one per service.
#include <array>
#include <csignal>
#include <memory>
#include <utility>
#include <vector>

#include "HostCpu.h"
#include "HostFaults.h"
#include "HostMemoryWatch.h"
#include "HostModule.h"
#include "Session.h"

namespace vantrel::runner {
namespace {

using sim::Platform;
using sim::ServiceId;

// The platform whose services the thunks reach. Set around every entry into module
// code, so sessions may be interleaved.
Platform *g_current = nullptr;
// True while module code runs, false while a platform service does (the memory watch
// counts the module's reads only, as the image engine does).
bool g_in_module = false;

class InModule {
 public:
  explicit InModule(bool in) : saved_(g_in_module) { g_in_module = in; }
  ~InModule() { g_in_module = saved_; }

 private:
  bool saved_;
};

class CurrentPlatform {
 public:
  explicit CurrentPlatform(Platform *p) : saved_(g_current) { g_current = p; }
  ~CurrentPlatform() { g_current = saved_; }

 private:
  Platform *saved_;
};

template <size_t N>
EFIAPI uint64_t Thunk(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5) {
  const uint64_t args[sim::kMaxServiceArgs] = {a0, a1, a2, a3, a4, a5};
  InModule service(false);
  return g_current->Dispatch(ServiceId(N), args);
}

using ThunkFn = EFIAPI uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
template <size_t... I>
constexpr std::array<ThunkFn, sizeof...(I)> MakeThunks(std::index_sequence<I...>) {
  return {&Thunk<I>...};
}
constexpr auto kThunks = MakeThunks(std::make_index_sequence<sim::kServiceCount>());

using NativeFn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

uint64_t Arg(const std::vector<uint64_t> &args, size_t i) { return i < args.size() ? args[i] : 0; }

class HostEngine : public Engine {
 public:
  explicit HostEngine(const std::string &variant)
      : module_(HostModule::ReusesCopies() ? HostModule::Reused(variant) : std::make_shared<HostModule>(variant)) {}

  bool IdentityMapped() const override { return true; }
  uint64_t ServiceAddress(ServiceId id, uint64_t) override { return reinterpret_cast<uint64_t>(kThunks[size_t(id)]); }

  void Attach(Platform &platform) override {
    platform_ = &platform;
    cpu_.Context = &platform.machine();
    cpu_.In = [](VOID *c, UINT16 port, UINT8 width) -> UINT32 { return M(c).In(port, width); };
    cpu_.Out = [](VOID *c, UINT16 port, UINT8 width, UINT32 value) { M(c).Out(port, width, value); };
    cpu_.MmioRead = [](VOID *c, UINTN a, UINT8 width) -> UINT64 { return M(c).MmioRead(a, width); };
    cpu_.MmioWrite = [](VOID *c, UINTN a, UINT8 width, UINT64 v) { M(c).MmioWrite(a, width, v); };
    cpu_.ReadTsc = [](VOID *c) -> UINT64 { return M(c).ReadTsc(); };
    cpu_.Pause = [](VOID *c) { M(c).Pause(); };
    cpu_.Breakpoint = [](VOID *c) { M(c).Breakpoint(); };
    cpu_.ReadEflags = [](VOID *c) -> UINTN { return M(c).ReadEflags(); };
    cpu_.SetInterruptFlag = [](VOID *c, BOOLEAN e) { M(c).SetInterruptFlag(e != 0); };
    cpu_.ReadCr4 = [](VOID *c) -> UINTN { return M(c).ReadCr4(); };
    cpu_.DebugMessage = [](VOID *, UINTN level, CONST CHAR8 *format, VA_LIST marker, BASE_LIST base) {
      // The arguments in the order the formatter takes them, each as one 64-bit word.
      VA_LIST copy;
      VA_COPY(copy, marker);
      std::vector<uint64_t> words;
      g_current->NoteMessage(level, reinterpret_cast<uint64_t>(format), [&](size_t i) {
        while (words.size() <= i) words.push_back(base ? base[words.size()] : VA_ARG(copy, UINT64));
        return words[i];
      });
      VA_END(copy);
    };
    module_->Function<void (*)(const VANTREL_HOST_CPU *)>("VantrelHostCpuAttach")(&cpu_);
  }

  uint64_t SymbolAddress(const std::string &symbol) const override {
    return reinterpret_cast<uint64_t>(module_->Symbol(symbol.c_str()));
  }
  uint64_t EntryPoint() const override { return SymbolAddress("ImageEntryPoint"); }

  uint64_t CallEfiapi(uint64_t function, const std::vector<uint64_t> &a) override {
    CurrentPlatform current(platform_);
    InModule module(true);
    auto fn = reinterpret_cast<ThunkFn>(function);
    return Guarded([&] { return fn(Arg(a, 0), Arg(a, 1), Arg(a, 2), Arg(a, 3), Arg(a, 4), Arg(a, 5)); });
  }
  uint64_t CallInternal(uint64_t function, const std::vector<uint64_t> &a) override {
    CurrentPlatform current(platform_);
    InModule module(true);
    auto fn = reinterpret_cast<NativeFn>(function);
    return Guarded([&] { return fn(Arg(a, 0), Arg(a, 1), Arg(a, 2), Arg(a, 3), Arg(a, 4), Arg(a, 5)); });
  }
  RunFigures Figures() const override { return {0, platform_->machine().PortAccesses(), 0}; }

  void WatchOutsideSmram(bool on) override {
    if (watch_) reads_ = watch_->reads();
    watch_.reset();
    if (!on) return;
    reads_ = 0;
    const sim::Region &boot = platform_->boot();
    watch_ = std::make_unique<HostMemoryWatch>(boot.host, boot.size, [] { return g_in_module; });
  }
  uint64_t OutsideSmramReads() const override { return watch_ ? watch_->reads() : reads_; }

 private:
  static sim::Machine &M(VOID *c) { return *static_cast<sim::Machine *>(c); }

  // A stuck module is stopped by the machine's exception, which unwinds through the
  // module's frames; a faulting one by the fault guard. Either leaves as a RunError
  // naming the module code it stopped in, innermost first, with up to three callers.
  template <typename Call>
  uint64_t Guarded(Call call) {
    uint64_t result = 0;
    HostFault fault;
    try {
      if (RunGuarded(call, result, fault)) return result;
    } catch (const sim::StuckError &e) {
      throw RunError(std::string("host build: ") + e.what(), Where(nullptr, e.frames.data(), e.frames.size()));
    }
    throw RunError("host build: the module faulted: " + fault.Describe() + Place(fault),
                   Where(reinterpret_cast<void *>(fault.pc), fault.frames, size_t(fault.frame_count)));
  }

  // The module functions among the frames: the faulting instruction's own, if it lies in
  // the module, then those of the return addresses (the call each belongs to lies just
  // before it).
  std::string Where(void *pc, void *const *frames, size_t count) const {
    std::string where;
    int named = 0;
    auto add = [&](const std::string &name) {
      if (name.empty()) return;
      where += named == 0 ? name : (named == 1 ? ", called from " : ", ") + name;
      ++named;
    };
    if (pc) add(module_->Locate(pc));
    for (size_t i = 0; i < count && named < 4; ++i) add(module_->Locate(static_cast<char *>(frames[i]) - 1));
    return where;
  }

  // Where the faulting address lies: in a region (the module's pointer was sound but the
  // access was not), in the guard page after one (an overrun), or nowhere simulated.
  std::string Place(const HostFault &fault) const {
    if (fault.signal != SIGSEGV && fault.signal != SIGBUS) return "";
    for (const auto &r : platform_->regions()) {
      if (fault.address >= r.base && fault.address - r.base < r.size)
        return " (" + r.name + "+" + sim::Hex(fault.address - r.base) + ")";
      if (fault.address >= r.base + r.size && fault.address - (r.base + r.size) < sim::kGuardSize)
        return " (past the end of " + r.name + ")";
    }
    return ", outside simulated memory";
  }
  std::shared_ptr<HostModule> module_;
  VANTREL_HOST_CPU cpu_{};
  Platform *platform_ = nullptr;
  std::unique_ptr<HostMemoryWatch> watch_;
  uint64_t reads_ = 0;
};

}  // namespace

std::unique_ptr<Engine> MakeHostEngine(const std::string &variant) { return std::make_unique<HostEngine>(variant); }

}  // namespace vantrel::runner
