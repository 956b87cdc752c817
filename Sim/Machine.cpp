/*
 * Carries out the module's port, MMIO and CPU accesses on a simulated clock and writes them to a
 * trace. An access typically advances now_ps_, lets the mapped device answer and add to the entry,
 * and hands the entry to Append(), which folds repeats, limits the trace's size and tells the
 * observers. Append() also throws when the module appears to loop forever. Service calls join the
 * same trace, while debug messages go to a list of their own that refers to trace positions.
 */
#include "Machine.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vantrel::sim {

// One pointer for each of the 65536 ports; null means that no device answers there.
Machine::Machine() : ports_(65536, nullptr) {}

void Machine::MapPorts(uint16_t first, uint16_t count, PortDevice *device) {
  // Two devices on one port would make the trace lie about which one answered.
  if (uint32_t(first) + count > 65536)
    throw std::runtime_error("ports " + Hex(first, 4) + "+" + std::to_string(count) + " pass 0xFFFF");
  // The whole range is checked before the first port is assigned, so a refused mapping changes
  // nothing. A device may map its own ports again. While port_owner_ is empty the check is skipped
  // and the new device takes the ports over.
  for (uint32_t p = first; p < uint32_t(first) + count && !port_owner_.empty(); ++p)
    if (ports_[p] && ports_[p] != device)
      throw std::runtime_error("port " + Hex(p, 4) + " is taken by the " + port_owners_[ports_[p]]);
  for (uint32_t p = first; p < uint32_t(first) + count; ++p) ports_[p] = device;
  port_owners_[device] = port_owner_;
}

void Machine::MapMmio(uint64_t base, uint64_t size, MmioDevice *device) { mmio_.push_back({base, size, device}); }

// Subtracting the base first avoids base + size, which could wrap for a region at the top of the
// address space.
bool Machine::IsMmio(uint64_t address) const {
  for (const auto &r : mmio_)
    if (address >= r.base && address - r.base < r.size) return true;
  return false;
}

// The call stack is captured before the throw, because unwinding would lose it.
[[noreturn]] static void Stuck(const std::string &what) {
  std::vector<void *> frames(64);
  frames.resize(size_t(backtrace(frames.data(), int(frames.size()))));
  throw StuckError("the module is stuck: " + what, std::move(frames));
}

void Machine::Append(TraceEntry &entry, uint64_t start_ps) {
  entry.start_ps = start_ps;
  entry.end_ps = now_ps_;
  ++events_;
  // The event before is the trace's last entry unless the trace dropped it.
  repeats_ = events_ > 1 && entry == (last_kept_ ? trace_.back() : last_) ? repeats_ + 1 : 0;
  // This catches a loop that repeats one access. A loop alternating between two different ones
  // sets repeats_ back to 0 each time, and the total in events_ stops it instead.
  if (repeats_ >= kRepeatLimit)
    Stuck("the same access " + std::to_string(kRepeatLimit) + " times in a row (" + entry.ToString() + ")");
  if (events_ > kRunawayLimit)
    Stuck("more than " + std::to_string(kRunawayLimit) + " accesses (last: " + entry.ToString() + ")");
  // Folded: the same event right after the one before, taking as long.
  TraceEntry *kept = nullptr;
  // Folding needs an unbroken run of equal durations: three equal events from 0 to 300 ps and a
  // fourth from 300 to 400 become one entry with count 4 that ends at 400. After a gap in time the
  // event gets its own entry.
  if (!sealed_ && repeats_ != 0) {
    TraceEntry &back = trace_.back();
    if (back.end_ps == start_ps && entry.end_ps - start_ps == back.EachPs() && back.count < UINT32_MAX) {
      ++back.count;
      back.end_ps = entry.end_ps;
      kept = &back;
    }
  }
  if (!kept && trace_.size() < kTraceCapacity) {
    trace_.push_back(entry);
    kept = &trace_.back();
    sealed_ = false;
  } else if (!kept) {
    // With the trace full, last_ keeps the dropped event so that repeats are still recognised.
    // sealed_ stops folding, as the last kept entry is no longer the event just before.
    ++dropped_;
    sealed_ = true;
    last_ = entry;
  }
  last_kept_ = kept != nullptr;
  for (auto &o : observers_) o(kept ? *kept : entry);
}

// Width 4 is handled apart because shifting a 32-bit value by 32 is undefined.
static uint32_t WidthMask(uint8_t width) { return width >= 4 ? 0xFFFFFFFFu : ((1u << (width * 8)) - 1); }

uint32_t Machine::In(uint16_t port, uint8_t width) {
  const uint64_t start = now_ps_;
  now_ps_ += kIoAccessPs;
  ++port_accesses_;
  TraceEntry e;
  e.kind = TraceKind::IoRead;
  e.address = port;
  e.width = width;
  e.value = WidthMask(width);
  // The device at the first port answers for the full width. Without one the read gives all ones,
  // such as 0xFFFF for width 2, and is counted as unanswered.
  if (PortDevice *d = ports_[port])
    e.value = d->PortRead(port, width, e) & WidthMask(width);
  else
    ++unanswered_[port].reads;
  Append(e, start);
  return uint32_t(e.value);
}

void Machine::Out(uint16_t port, uint8_t width, uint32_t value) {
  const uint64_t start = now_ps_;
  now_ps_ += kIoAccessPs;
  ++port_accesses_;
  value &= WidthMask(width);
  TraceEntry e;
  e.kind = TraceKind::IoWrite;
  e.address = port;
  e.width = width;
  e.value = value;
  if (PortDevice *d = ports_[port])
    d->PortWrite(port, width, value, e);
  else
    ++unanswered_[port].writes;
  Append(e, start);
}

uint64_t Machine::MmioRead(uint64_t address, uint8_t width) {
  const uint64_t start = now_ps_;
  now_ps_ += kMmioAccessPs;
  TraceEntry e;
  e.kind = TraceKind::MmioRead;
  e.address = address;
  e.width = width;
  // An address outside all regions reads as all ones; where regions overlap, the one mapped first
  // answers.
  e.value = width >= 8 ? ~0ull : ((1ull << (width * 8)) - 1);
  for (auto &r : mmio_)
    if (address >= r.base && address - r.base < r.size) {
      e.value = r.device->MmioRead(address, width, e);
      break;
    }
  Append(e, start);
  return e.value;
}

void Machine::MmioWrite(uint64_t address, uint8_t width, uint64_t value) {
  const uint64_t start = now_ps_;
  now_ps_ += kMmioAccessPs;
  TraceEntry e;
  e.kind = TraceKind::MmioWrite;
  e.address = address;
  e.width = width;
  e.value = value;
  for (auto &r : mmio_)
    if (address >= r.base && address - r.base < r.size) {
      r.device->MmioWrite(address, width, value, e);
      break;
    }
  Append(e, start);
}

uint64_t Machine::ReadTsc() {
  const uint64_t start = now_ps_;
  now_ps_ += kTscReadPs;
  // TSC = simulated time x rate, in integer arithmetic without overflow for long runs.
  uint64_t seconds = now_ps_ / 1'000'000'000'000ull, rest = now_ps_ % 1'000'000'000'000ull;
  // At 2 GHz, 1.5 s gives 1 * 2e9 + 5e11 * 2e9 / 1e12 = 3e9. The product of rest and rate can
  // reach 2e21, beyond 64 bits, hence the 128-bit step.
  uint64_t tsc = seconds * tsc_hz + (uint64_t)((unsigned __int128)rest * tsc_hz / 1'000'000'000'000ull);
  Cpu(CpuEvent::ReadTsc, 8, tsc, start);
  return tsc;
}

void Machine::Pause() {
  const uint64_t start = now_ps_;
  now_ps_ += kPausePs;
  ++pauses_;
  Cpu(CpuEvent::Pause, 0, 0, start);
}

void Machine::Breakpoint() {
  ++breakpoints_;
  Cpu(CpuEvent::Breakpoint, 0, 0, now_ps_, breakpoints_);
}

uint64_t Machine::ReadEflags() {
  Cpu(CpuEvent::ReadEflags, 8, eflags_, now_ps_);
  return eflags_;
}

void Machine::SetInterruptFlag(bool enabled) {
  if (enabled)
    eflags_ |= kEflagsIf;
  else
    eflags_ &= ~kEflagsIf;
  Cpu(enabled ? CpuEvent::EnableInterrupts : CpuEvent::DisableInterrupts, 0, enabled, now_ps_);
}

// Sets the flag without a trace entry, unlike SetInterruptFlag(), so the starting state does not
// look like something the module did.
void Machine::SetInitialInterruptFlag(bool enabled) {
  if (enabled)
    eflags_ |= kEflagsIf;
  else
    eflags_ &= ~kEflagsIf;
}

void Machine::Cpu(CpuEvent event, uint8_t width, uint64_t value, uint64_t start_ps, uint64_t detail) {
  TraceEntry e;
  e.kind = TraceKind::Cpu;
  e.cpu = event;
  e.width = width;
  e.value = value;
  e.detail = detail;
  Append(e, start_ps);
}

void Machine::RecordMessage(TraceMessage message) {
  // The position is that of the next entry to be added, so the message belongs before it.
  message.position = TraceSize();
  message.start_ps = now_ps_;
  messages_.push_back(std::move(message));
}

void Machine::RecordCall(ServiceId service, std::string text) {
  TraceEntry e;
  e.kind = TraceKind::Call;
  e.service = service;
  // A call repeated word for word shares the text of the one before.
  if (notes_.empty() || notes_.back() != text) notes_.push_back(std::move(text));
  // The entry points into notes_, so that container must keep its elements in place as it grows.
  e.note = &notes_.back();
  Append(e, now_ps_);
}

}  // namespace vantrel::sim
