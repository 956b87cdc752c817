// Processor faults of the host build: a bad pointer the module follows (or hands to a
// service) raises SIGSEGV, SIGBUS, SIGILL or SIGFPE in this process. While a call into
// the module is guarded, a handler on its own stack takes the signal, notes where it
// happened and jumps back to the start of the call, which then reports the fault as a
// failed run instead of the process dying without a word.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <string>

namespace vantrel::runner {

struct HostFault {
  int signal = 0;
  uint64_t address = 0;  // the address the access faulted on (SIGSEGV, SIGBUS)
  uint64_t pc = 0;       // the faulting instruction
  enum Access { kUnknown, kRead, kWrite, kExecute } access = kUnknown;
  // Return addresses above the faulting instruction (a fixed array: the handler may
  // not allocate).
  static constexpr int kMaxFrames = 64;
  void *frames[kMaxFrames] = {};
  int frame_count = 0;
  // "segmentation fault, read at", "illegal instruction at"...
  std::string Describe() const;
};

// One guarded call; guarded calls nest (a service the module calls may call back into
// the module), and the innermost one takes the fault.
class FaultGuard {
 public:
  FaultGuard();
  ~FaultGuard();
  FaultGuard(const FaultGuard &) = delete;
  FaultGuard &operator=(const FaultGuard &) = delete;

  sigjmp_buf jump;
  HostFault fault;
  static void Unblock(int signal);

 private:
  FaultGuard *outer_;
};

// Runs call() -> uint64_t; false, with the fault, when it faulted.
template <typename Call>
bool RunGuarded(Call call, uint64_t &result, HostFault &fault) {
  FaultGuard guard;
  // The signal mask is not saved (a system call per call); the fault's own signal,
  // blocked while its handler ran, is unblocked after the jump.
  if (sigsetjmp(guard.jump, 0) != 0) {
    fault = guard.fault;
    FaultGuard::Unblock(fault.signal);
    return false;
  }
  result = call();
  return true;
}

}  // namespace vantrel::runner
