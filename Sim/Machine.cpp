#include "Machine.h"

#include <execinfo.h>

#include "FirmwareCore/Text.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vantrel::sim {

std::string TraceEntry::ToString() const {
  std::string head;
  switch (kind) {
    case TraceKind::IoRead:
      head = "in" + std::to_string(width * 8) + "  " + Hex(address, 4) + " -> " + Hex(value, width * 2);
      break;
    case TraceKind::IoWrite:
      head = "out" + std::to_string(width * 8) + " " + Hex(address, 4) + " <- " + Hex(value, width * 2);
      break;
    case TraceKind::MmioRead:
      head = "mmio" + std::to_string(width * 8) + " " + Hex(address, 8) + " -> " + Hex(value, width * 2);
      break;
    case TraceKind::MmioWrite:
      head = "mmio" + std::to_string(width * 8) + " " + Hex(address, 8) + " <- " + Hex(value, width * 2);
      break;
    case TraceKind::Call: return "call " + text;
    case TraceKind::Cpu: return "cpu  " + text;
  }
  return text.empty() ? head : head + "  " + text;
}

Machine::Machine() : ports_(65536, nullptr) {}

void Machine::MapPorts(uint16_t first, uint16_t count, PortDevice *device) {
  // Two devices on one port would make the trace lie about which one answered.
  if (uint32_t(first) + count > 65536)
    throw std::runtime_error("ports " + Hex(first, 4) + "+" + std::to_string(count) + " pass 0xFFFF");
  for (uint32_t p = first; p < uint32_t(first) + count && !port_owner_.empty(); ++p)
    if (ports_[p] && ports_[p] != device)
      throw std::runtime_error("port " + Hex(p, 4) + " is taken by the " + port_owners_[ports_[p]]);
  for (uint32_t p = first; p < uint32_t(first) + count; ++p) ports_[p] = device;
  port_owners_[device] = port_owner_;
}

void Machine::MapMmio(uint64_t base, uint64_t size, MmioDevice *device) { mmio_.push_back({base, size, device}); }

bool Machine::IsMmio(uint64_t address) const {
  for (const auto &r : mmio_)
    if (address >= r.base && address - r.base < r.size) return true;
  return false;
}

[[noreturn]] static void Stuck(const std::string &what) {
  std::vector<void *> frames(64);
  frames.resize(size_t(backtrace(frames.data(), int(frames.size()))));
  throw StuckError("the module is stuck: " + what, std::move(frames));
}

void Machine::Append(TraceEntry entry, uint64_t start_ps) {
  entry.start_ps = start_ps;
  entry.end_ps = now_ps_;
  repeats_ = !trace_.empty() && entry == trace_.back() ? repeats_ + 1 : 0;
  if (repeats_ >= kRepeatLimit)
    Stuck("the same access " + std::to_string(kRepeatLimit) + " times in a row (" + entry.ToString() + ")");
  if (trace_.size() >= kRunawayLimit)
    Stuck("more than " + std::to_string(kRunawayLimit) + " accesses (last: " + entry.ToString() + ")");
  trace_.push_back(std::move(entry));
  for (auto &o : observers_) o(trace_.back());
}

static uint32_t WidthMask(uint8_t width) { return width >= 4 ? 0xFFFFFFFFu : ((1u << (width * 8)) - 1); }

uint32_t Machine::In(uint16_t port, uint8_t width) {
  const uint64_t start = now_ps_;
  now_ps_ += kIoAccessPs;
  ++port_accesses_;
  std::string decoded;
  uint32_t value = WidthMask(width);
  if (PortDevice *d = ports_[port])
    value = d->PortRead(port, width, decoded) & WidthMask(width);
  else
    decoded = "(no device)";
  Append({TraceKind::IoRead, port, width, value, decoded}, start);
  return value;
}

void Machine::Out(uint16_t port, uint8_t width, uint32_t value) {
  const uint64_t start = now_ps_;
  now_ps_ += kIoAccessPs;
  ++port_accesses_;
  value &= WidthMask(width);
  std::string decoded;
  if (PortDevice *d = ports_[port])
    d->PortWrite(port, width, value, decoded);
  else
    decoded = "(no device)";
  Append({TraceKind::IoWrite, port, width, value, decoded}, start);
}

uint64_t Machine::MmioRead(uint64_t address, uint8_t width) {
  const uint64_t start = now_ps_;
  now_ps_ += kMmioAccessPs;
  std::string decoded = "(no device)";
  uint64_t value = width >= 8 ? ~0ull : ((1ull << (width * 8)) - 1);
  for (auto &r : mmio_)
    if (address >= r.base && address - r.base < r.size) {
      decoded.clear();
      value = r.device->MmioRead(address, width, decoded);
      break;
    }
  Append({TraceKind::MmioRead, address, width, value, decoded}, start);
  return value;
}

void Machine::MmioWrite(uint64_t address, uint8_t width, uint64_t value) {
  const uint64_t start = now_ps_;
  now_ps_ += kMmioAccessPs;
  std::string decoded = "(no device)";
  for (auto &r : mmio_)
    if (address >= r.base && address - r.base < r.size) {
      decoded.clear();
      r.device->MmioWrite(address, width, value, decoded);
      break;
    }
  Append({TraceKind::MmioWrite, address, width, value, decoded}, start);
}

uint64_t Machine::ReadTsc() {
  const uint64_t start = now_ps_;
  now_ps_ += kTscReadPs;
  // TSC = simulated time x rate, in integer arithmetic without overflow for long runs.
  uint64_t seconds = now_ps_ / 1'000'000'000'000ull, rest = now_ps_ % 1'000'000'000'000ull;
  uint64_t tsc = seconds * tsc_hz + (uint64_t)((unsigned __int128)rest * tsc_hz / 1'000'000'000'000ull);
  Append({TraceKind::Cpu, 0, 8, tsc, "rdtsc -> " + std::to_string(tsc)}, start);
  return tsc;
}

void Machine::Pause() {
  const uint64_t start = now_ps_;
  now_ps_ += kPausePs;
  ++pauses_;
  Append({TraceKind::Cpu, 0, 0, 0, "pause"}, start);
}

void Machine::Breakpoint() {
  ++breakpoints_;
  Append({TraceKind::Cpu, 0, 0, 0, "int3 (breakpoint " + std::to_string(breakpoints_) + ")"}, now_ps_);
}

uint64_t Machine::ReadEflags() {
  Append({TraceKind::Cpu, 0, 8, eflags_, std::string("pushfq (IF=") + (InterruptsEnabled() ? "1)" : "0)")}, now_ps_);
  return eflags_;
}

void Machine::SetInterruptFlag(bool enabled) {
  if (enabled)
    eflags_ |= kEflagsIf;
  else
    eflags_ &= ~kEflagsIf;
  Append({TraceKind::Cpu, 0, 0, enabled, enabled ? "sti" : "cli"}, now_ps_);
}

void Machine::SetInitialInterruptFlag(bool enabled) {
  if (enabled)
    eflags_ |= kEflagsIf;
  else
    eflags_ &= ~kEflagsIf;
}

void Machine::Record(TraceKind kind, std::string text, uint64_t address, uint8_t width, uint64_t value) {
  Append({kind, address, width, value, std::move(text)}, now_ps_);
}

}  // namespace vantrel::sim
