// The simulated machine: a port bus, memory-mapped devices, a few processor registers,
// virtual time, and one ordered, decoded trace of everything the module does to it.
//
// Device models see port and memory accesses only; they know nothing of the module.
// The host build reaches the machine through the CPU seam, the emulated image through
// the emulator's port and memory hooks, so both drive the same models and produce the
// same trace.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Host/Text.h"

namespace vantrel::sim {

enum class TraceKind { IoRead, IoWrite, MmioRead, MmioWrite, Call, Cpu };

struct TraceEntry {
  TraceKind kind;
  uint64_t address = 0;  // port or memory address
  uint8_t width = 0;     // bytes
  uint64_t value = 0;
  std::string text;  // decoded meaning
  // Virtual time (ps) when the event began and ended; not part of its identity, so
  // that repeats of one access compare equal.
  uint64_t start_ps = 0, end_ps = 0;
  std::string ToString() const;
  bool operator==(const TraceEntry &o) const {
    return kind == o.kind && address == o.address && width == o.width && value == o.value && text == o.text;
  }
};

// A device on the port bus. It decodes each access into text while performing it,
// since only the device knows what a register means in its current state.
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual uint32_t PortRead(uint16_t port, uint8_t width, std::string &decoded) = 0;
  virtual void PortWrite(uint16_t port, uint8_t width, uint32_t value, std::string &decoded) = 0;
};

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual uint64_t MmioRead(uint64_t address, uint8_t width, std::string &decoded) = 0;
  virtual void MmioWrite(uint64_t address, uint8_t width, uint64_t value, std::string &decoded) = 0;
};

class Machine {
 public:
  // Virtual time charged per event (picoseconds). A legacy I/O access costs about 1 us.
  static constexpr uint64_t kIoAccessPs = 1'000'000;
  static constexpr uint64_t kMmioAccessPs = 250'000;
  static constexpr uint64_t kPausePs = 100'000;
  static constexpr uint64_t kTscReadPs = 10'000;
  // A run that makes more accesses than this is taken to be stuck.
  static constexpr size_t kRunawayLimit = 20'000'000;
  // A run that makes the same access this many times in a row is taken to be stuck: the
  // longest such run a working module makes is the halt loop's delay, 200,000 identical
  // port reads (a bounded UART wait is 50,000 identical LSR reads).
  static constexpr size_t kRepeatLimit = 1'000'000;

  Machine();

  // Maps ports to a device. While the platform assembles its parts (an owner is set),
  // a port that another part took is refused, naming both; later a test may put its
  // own device over a part's ports.
  void MapPorts(uint16_t first, uint16_t count, PortDevice *device);
  // The part whose devices MapPorts maps from now on; "" once the platform is built.
  void SetPortOwner(const std::string &owner) { port_owner_ = owner; }
  void MapMmio(uint64_t base, uint64_t size, MmioDevice *device);
  bool IsMmio(uint64_t address) const;

  uint32_t In(uint16_t port, uint8_t width);
  void Out(uint16_t port, uint8_t width, uint32_t value);
  uint64_t MmioRead(uint64_t address, uint8_t width);
  void MmioWrite(uint64_t address, uint8_t width, uint64_t value);

  // Processor state.
  uint64_t ReadTsc();
  void Pause();
  void Breakpoint();
  uint64_t ReadEflags();
  void SetInterruptFlag(bool enabled);
  uint64_t ReadCr4() const { return cr4_; }
  // CR4.CET (bit 23): shadow stacks enabled; none is set up, so none is in use.
  void SetCet(bool enabled) { cr4_ = enabled ? cr4_ | kCr4Cet : cr4_ & ~kCr4Cet; }
  static constexpr uint64_t kCr4Cet = 1ull << 23;
  bool InterruptsEnabled() const { return (eflags_ & kEflagsIf) != 0; }
  void SetInitialInterruptFlag(bool enabled);
  static constexpr uint64_t kEflagsIf = 1u << 9;

  uint64_t tsc_hz = 2'400'000'000;  // simulated time-stamp counter rate
  uint64_t NowPs() const { return now_ps_; }
  void Advance(uint64_t ps) { now_ps_ += ps; }

  // Service calls and other events that belong in the trace.
  void Record(TraceKind kind, std::string text, uint64_t address = 0, uint8_t width = 0, uint64_t value = 0);

  const std::vector<TraceEntry> &Trace() const { return trace_; }
  size_t TraceSize() const { return trace_.size(); }
  uint64_t Breakpoints() const { return breakpoints_; }
  uint64_t Pauses() const { return pauses_; }
  uint64_t PortAccesses() const { return port_accesses_; }

  // Observers see every entry as it is recorded: an outside agent (a debugger ending a
  // halt loop, a test counting polls) hooks in here.
  void AddObserver(std::function<void(const TraceEntry &)> observer) { observers_.push_back(std::move(observer)); }

 private:
  void Append(TraceEntry entry, uint64_t start_ps);
  struct MmioRange {
    uint64_t base, size;
    MmioDevice *device;
  };
  std::vector<PortDevice *> ports_;  // 64 Ki entries
  std::map<PortDevice *, std::string> port_owners_;
  std::string port_owner_;
  std::vector<MmioRange> mmio_;
  std::vector<TraceEntry> trace_;
  std::vector<std::function<void(const TraceEntry &)>> observers_;
  uint64_t now_ps_ = 0;
  uint64_t eflags_ = 0x2 | kEflagsIf;
  uint64_t cr4_ = 0x20 | 0x200 | 0x400;  // PAE, OSFXSR, OSXMMEXCPT; CET clear: no shadow stack
  uint64_t breakpoints_ = 0, pauses_ = 0, port_accesses_ = 0;
  size_t repeats_ = 0;  // entries equal to the one before, in a row
};

// Thrown by the machine when the module is stuck (see kRepeatLimit, kRunawayLimit).
// `frames` are the host return addresses at the throw: the host engine finds the module
// function that was stuck among them.
class StuckError : public std::runtime_error {
 public:
  StuckError(const std::string &what, std::vector<void *> frames)
      : std::runtime_error(what), frames(std::move(frames)) {}
  std::vector<void *> frames;
};

// Hex text as every tool prints it.
using host::Hex;

}  // namespace vantrel::sim
