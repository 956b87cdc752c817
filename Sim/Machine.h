// The simulated machine: a port bus, memory-mapped devices, a few processor registers,
// virtual time, and one ordered, typed trace of everything the module does to it.
//
// Device models see port and memory accesses only; they know nothing of the module.
// The host build reaches the machine through the CPU seam, the emulated image through
// the emulator's port and memory hooks, so both drive the same models and produce the
// same trace.
#pragma once

#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Trace.h"

namespace vantrel::sim {

// A device on the port bus. While performing an access it notes in the entry what the
// access meant (its part, register and what else the part's describer needs), since
// only the device knows what a register means in its current state.
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual uint32_t PortRead(uint16_t port, uint8_t width, TraceEntry &entry) = 0;
  virtual void PortWrite(uint16_t port, uint8_t width, uint32_t value, TraceEntry &entry) = 0;
};

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual uint64_t MmioRead(uint64_t address, uint8_t width, TraceEntry &entry) = 0;
  virtual void MmioWrite(uint64_t address, uint8_t width, uint64_t value, TraceEntry &entry) = 0;
};

// The ports of a board part whose chip is absent: they read all ones, and the trace
// still names the part and the unit they belong to.
class UndecodedPorts : public PortDevice {
 public:
  UndecodedPorts(Part part, uint8_t unit, uint32_t index = 0) : part_(part), unit_(unit), index_(index) {}
  uint32_t PortRead(uint16_t, uint8_t, TraceEntry &entry) override {
    Note(entry);
    return 0xFFFFFFFFu;
  }
  void PortWrite(uint16_t, uint8_t, uint32_t, TraceEntry &entry) override { Note(entry); }

 private:
  void Note(TraceEntry &entry) const {
    entry.part = part_;
    entry.unit = unit_;
    entry.index = index_;
    entry.flags |= kTraceNoDevice;
  }
  Part part_;
  uint8_t unit_;
  uint32_t index_;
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
  // Entries kept (about 64 bytes each): a run that goes on past them is still counted
  // and stopped at kRunawayLimit, but keeps no more trace, so that a run-away module
  // ends with its report in a few hundred megabytes. Identical events back to back
  // share one entry, so a working module's longest start (a 9600 bit/s console polling
  // its status register) stays far below.
  static constexpr size_t kTraceCapacity = 4'000'000;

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

  // A service call (`service`: the one called, ServiceId::Count for a platform event)
  // with what it asked and answered.
  void RecordCall(ServiceId service, std::string text);

  void RecordMessage(TraceMessage message);
  const std::vector<TraceMessage> &Messages() const { return messages_; }

  // The entries, identical events back to back folded into one (TraceEntry::count).
  const std::vector<TraceEntry> &Trace() const { return trace_; }
  // Also a mark: the next event starts an entry of its own, so the entries from this
  // position on are exactly the events after it.
  size_t TraceSize() const {
    sealed_ = true;
    return trace_.size();
  }
  // Events so far, folded ones each counted, kept or not.
  uint64_t Events() const { return events_; }
  // Events past kTraceCapacity that the trace did not keep.
  uint64_t Dropped() const { return dropped_; }
  uint64_t Breakpoints() const { return breakpoints_; }
  uint64_t Pauses() const { return pauses_; }
  uint64_t PortAccesses() const { return port_accesses_; }
  // Accesses to ports no device decodes (a read gets all ones), by port.
  struct Unanswered {
    uint64_t reads = 0, writes = 0;
  };
  const std::map<uint16_t, Unanswered> &UnansweredPorts() const { return unanswered_; }

  // Observers see every entry as it is recorded: an outside agent (a debugger ending a
  // halt loop, a test counting polls) hooks in here.
  void AddObserver(std::function<void(const TraceEntry &)> observer) { observers_.push_back(std::move(observer)); }

 private:
  void Append(TraceEntry &entry, uint64_t start_ps);
  void Cpu(CpuEvent event, uint8_t width, uint64_t value, uint64_t start_ps, uint64_t detail = 0);
  struct MmioRange {
    uint64_t base, size;
    MmioDevice *device;
  };
  std::vector<PortDevice *> ports_;  // 64 Ki entries
  std::map<PortDevice *, std::string> port_owners_;
  std::string port_owner_;
  std::vector<MmioRange> mmio_;
  std::vector<TraceEntry> trace_;
  std::deque<std::string> notes_;  // the calls' texts, at fixed addresses
  std::vector<TraceMessage> messages_;
  // The event before: the trace's last entry holds it (folded or not) unless the
  // trace was full, and then last_ does; copying every event costs much under ASan.
  TraceEntry last_;
  bool last_kept_ = false;
  mutable bool sealed_ = true;  // the next event starts a new entry
  uint64_t events_ = 0, dropped_ = 0;
  std::vector<std::function<void(const TraceEntry &)>> observers_;
  uint64_t now_ps_ = 0;
  uint64_t eflags_ = 0x2 | kEflagsIf;
  uint64_t cr4_ = 0x20 | 0x200 | 0x400;  // PAE, OSFXSR, OSXMMEXCPT; CET clear: no shadow stack
  uint64_t breakpoints_ = 0, pauses_ = 0, port_accesses_ = 0;
  std::map<uint16_t, Unanswered> unanswered_;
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

}  // namespace vantrel::sim
