// Counts the host build's reads of a host memory range without instrumenting it: while
// the watch is on, the range's pages give no access, so each access faults; the fault
// handler counts a read made by module code, opens the pages and lets that one
// instruction run single-stepped, and the step's trap closes them again.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel::runner {

class HostMemoryWatch {
 public:
  // base and size are page-aligned; counting() says whether the access being made is
  // the module's own (not a platform service's).
  HostMemoryWatch(void *base, size_t size, bool (*counting)());
  ~HostMemoryWatch();
  HostMemoryWatch(const HostMemoryWatch &) = delete;

  uint64_t reads() const { return reads_; }
  // Whether an address lies in the range of the watch that is on: a fault there is the
  // watch's to take (the host engine's fault guard hands it on).
  static bool Covers(const void *address);
  // How many watches have ended: each puts back the SIGSEGV handler it found, which the
  // fault guard then checks is still its own.
  static uint64_t Ended();

 private:
  friend struct HostMemoryWatchSignals;
  void *base_;
  size_t size_;
  bool (*counting_)();
  uint64_t reads_ = 0;
};

}  // namespace vantrel::runner
