#include "HostFaults.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstring>

#include "HostMemoryWatch.h"
#include "Machine.h"

namespace vantrel::runner {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr size_t kSignalStackSize = 256 * 1024;  // backtrace() runs on it

FaultGuard *innermost = nullptr;
struct sigaction previous[sizeof(kSignals) / sizeof(kSignals[0])];

void OnFault(int signal, siginfo_t *info, void *context) {
  FaultGuard *guard = innermost;
  if (signal == SIGSEGV && HostMemoryWatch::Covers(info->si_addr)) {
    // A read the memory watch counts: its handler, installed before this one, takes it.
    const struct sigaction &watch = previous[0];
    if (watch.sa_flags & SA_SIGINFO) return watch.sa_sigaction(signal, info, context);
  }
  if (!guard) {
    // Not in a guarded call: the fault is the program's own, for the handler that was
    // there before (a sanitizer's, the fuzzer's), or the default action, which runs when
    // the instruction faults again.
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      if (kSignals[i] != signal) continue;
      if (previous[i].sa_flags & SA_SIGINFO) return previous[i].sa_sigaction(signal, info, context);
      if (previous[i].sa_handler != SIG_DFL && previous[i].sa_handler != SIG_IGN) return previous[i].sa_handler(signal);
      sigaction(signal, &previous[i], nullptr);
    }
    return;
  }
  HostFault &f = guard->fault;
  f.signal = signal;
  f.address = reinterpret_cast<uint64_t>(info->si_addr);
  const auto *uc = static_cast<const ucontext_t *>(context);
  f.pc = uint64_t(uc->uc_mcontext.gregs[REG_RIP]);
  if (signal == SIGSEGV) {
    // The page-fault error code: bit 1 a write, bit 4 an instruction fetch.
    const uint64_t error = uint64_t(uc->uc_mcontext.gregs[REG_ERR]);
    f.access = error & 0x10 ? HostFault::kExecute : error & 0x2 ? HostFault::kWrite : HostFault::kRead;
  }
  static void *frames[HostFault::kMaxFrames];
  const int n = backtrace(frames, HostFault::kMaxFrames);
  // Past the handler's own frames and the signal trampoline, the faulting instruction
  // comes first; what follows are return addresses.
  int first = 0;
  while (first < n && frames[first] != reinterpret_cast<void *>(f.pc)) ++first;
  f.frame_count = 0;
  for (int i = first + 1; i < n; ++i) f.frames[f.frame_count++] = frames[i];
  siglongjmp(guard->jump, 1);
}

// The handlers stay installed once the first guarded call made them, since changing
// handlers on every call would cost more than many calls; a guarded call checks that
// the SIGSEGV one is still this one only after a memory watch ended (it puts back what
// it found).
void Install() {
  static bool installed = false;
  static uint64_t watches_ended = 0;
  if (installed && watches_ended == HostMemoryWatch::Ended()) return;
  watches_ended = HostMemoryWatch::Ended();
  struct sigaction current_action {};
  if (installed && sigaction(SIGSEGV, nullptr, &current_action) == 0 && (current_action.sa_flags & SA_SIGINFO) &&
      current_action.sa_sigaction == OnFault)
    return;
  installed = true;
  // Its own stack, so that a stack overflow in the module is reported too; a stack the
  // sanitizers already set up is kept when it is large enough.
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && ((current.ss_flags & SS_DISABLE) || current.ss_size < kSignalStackSize)) {
    void *stack = mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack != MAP_FAILED) {
      stack_t ours{};
      ours.ss_sp = stack;
      ours.ss_size = kSignalStackSize;
      sigaltstack(&ours, nullptr);
    }
  }
  // backtrace() loads its unwinder on first use; that must not happen in the handler.
  static const bool warm = [] {
    void *frames[2];
    return backtrace(frames, 2) > 0;
  }();
  (void)warm;
  struct sigaction action {};
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction was {};
    sigaction(kSignals[i], &action, &was);
    // Installed again after someone replaced one: what is there besides this handler.
    if (!((was.sa_flags & SA_SIGINFO) && was.sa_sigaction == OnFault)) previous[i] = was;
  }
}

}  // namespace

FaultGuard::FaultGuard() : outer_(innermost) {
  if (!outer_) Install();
  innermost = this;
}

FaultGuard::~FaultGuard() { innermost = outer_; }

void FaultGuard::Unblock(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

std::string HostFault::Describe() const {
  const char *what = access == kRead ? "read at " : access == kWrite ? "write at " : "access to ";
  switch (signal) {
    case SIGSEGV:
      if (access == kExecute) return "segmentation fault, execution at " + sim::Hex(address);
      return std::string("segmentation fault, ") + what + sim::Hex(address);
    case SIGBUS: return "bus error, access to " + sim::Hex(address);
    case SIGILL: return "illegal instruction at " + sim::Hex(pc);
    case SIGFPE: return "arithmetic fault (division by zero or overflow) at " + sim::Hex(pc);
    default: return "signal " + std::to_string(signal);
  }
}

}  // namespace vantrel::runner
