// Prints the host's time-stamp counter rate in Hz, measured against the monotonic clock
// over 200 ms. Under QEMU's TCG the guest's TSC follows the host's, so this is the figure
// the module's own measurement on QEMU is weighed against.
#include <x86intrin.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

static uint64_t Nanoseconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC_RAW, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

int main() {
  const uint64_t window_ns = 200000000;
  uint64_t t0 = Nanoseconds();
  uint64_t c0 = __rdtsc();
  uint64_t t1;
  do {
    t1 = Nanoseconds();
  } while (t1 - t0 < window_ns);
  uint64_t c1 = __rdtsc();
  std::printf("%llu\n", (unsigned long long)((c1 - c0) * 1000000000.0 / double(t1 - t0)));
  return 0;
}
