/*
 * Counts reads of a page range by keeping it closed and letting accesses through one instruction
 * at a time. An access faults into Segv, which counts it if it qualifies, opens the range and sets
 * the trap flag; the repeated instruction then ends in Trap, which closes the range again. The
 * handlers find the watch through g_watch, so one can be on at a time, and the destructor puts
 * back the handlers the constructor replaced.
 */
#include "HostMemoryWatch.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vantrel::runner {

namespace {

constexpr greg_t kTrapFlag = 0x100;
constexpr greg_t kPageFaultWrite = 0x2;  // error code bit 1: the access was a write

HostMemoryWatch *g_watch = nullptr;
struct sigaction g_old_segv, g_old_trap;

bool Inside(const HostMemoryWatch &w, const void *address, void *base, size_t size) {
  auto a = static_cast<const char *>(address);
  return a >= static_cast<char *>(base) && a < static_cast<char *>(base) + size;
}

// A signal that is not the watch's own goes to the handler that was there before.
void Forward(const struct sigaction &old, int signal, siginfo_t *info, void *context) {
  if (old.sa_flags & SA_SIGINFO) {
    old.sa_sigaction(signal, info, context);
    return;
  }
  if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
    old.sa_handler(signal);
    return;
  }
  sigaction(signal, &old, nullptr);  // the default action runs when the access repeats
}

}  // namespace

struct HostMemoryWatchSignals {
  static void Segv(int signal, siginfo_t *info, void *context) {
    HostMemoryWatch *w = g_watch;
    if (!w || !Inside(*w, info->si_addr, w->base_, w->size_)) return Forward(g_old_segv, signal, info, context);
    auto *uc = static_cast<ucontext_t *>(context);
    if (!(uc->uc_mcontext.gregs[REG_ERR] & kPageFaultWrite) && w->counting_()) ++w->reads_;
    mprotect(w->base_, w->size_, PROT_READ | PROT_WRITE);
    // Set in the saved flags, this takes effect when the handler returns: the instruction runs
    // again, now with access, and SIGTRAP follows. Without it the range would stay open and later
    // reads would go uncounted.
    uc->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
  }
  static void Trap(int signal, siginfo_t *info, void *context) {
    auto *uc = static_cast<ucontext_t *>(context);
    HostMemoryWatch *w = g_watch;
    // A breakpoint instruction raises SIGTRAP too, but without the trap flag in the saved flags,
    // so it is forwarded.
    if (!w || !(uc->uc_mcontext.gregs[REG_EFL] & kTrapFlag)) return Forward(g_old_trap, signal, info, context);
    uc->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
    mprotect(w->base_, w->size_, PROT_NONE);
  }
};

HostMemoryWatch::HostMemoryWatch(void *base, size_t size, bool (*counting)())
    : base_(base), size_(size), counting_(counting) {
  if (g_watch) throw std::logic_error("host memory watch: one is already on");
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  action.sa_sigaction = &HostMemoryWatchSignals::Segv;
  sigaction(SIGSEGV, &action, &g_old_segv);
  action.sa_sigaction = &HostMemoryWatchSignals::Trap;
  sigaction(SIGTRAP, &action, &g_old_trap);
  g_watch = this;
  if (mprotect(base_, size_, PROT_NONE) != 0) {
    // The language does not destroy an object whose constructor throws, so the handlers and
    // g_watch are put back by hand.
    this->~HostMemoryWatch();
    throw std::runtime_error("host memory watch: cannot protect the range");
  }
}

bool HostMemoryWatch::Covers(const void *address) {
  return g_watch && Inside(*g_watch, address, g_watch->base_, g_watch->size_);
}

static uint64_t g_ended = 0;
uint64_t HostMemoryWatch::Ended() { return g_ended; }

HostMemoryWatch::~HostMemoryWatch() {
  ++g_ended;
  // The range opens before the handlers go, so that no access faults into a handler that does not
  // know it.
  mprotect(base_, size_, PROT_READ | PROT_WRITE);
  g_watch = nullptr;
  sigaction(SIGSEGV, &g_old_segv, nullptr);
  sigaction(SIGTRAP, &g_old_trap, nullptr);
}

}  // namespace vantrel::runner
