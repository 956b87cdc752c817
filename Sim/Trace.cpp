// The trace text, made from an entry's fields: the access in front, then the meaning
// the entry's part gives it.
#include "Trace.h"

namespace vantrel::sim {

static std::string CpuText(const TraceEntry &e) {
  switch (e.cpu) {
    case CpuEvent::ReadTsc: return "rdtsc -> " + std::to_string(e.value);
    case CpuEvent::Pause: return "pause";
    case CpuEvent::Breakpoint: return "int3 (breakpoint " + std::to_string(e.detail) + ")";
    // IF is bit 9 of the flags: a value of 0x246 shifted right by 9 leaves 1, so the text says
    // IF=1.
    case CpuEvent::ReadEflags: return std::string("pushfq (IF=") + ((e.value >> 9) & 1 ? "1)" : "0)");
    case CpuEvent::DisableInterrupts: return "cli";
    case CpuEvent::EnableInterrupts: return "sti";
    case CpuEvent::None: break;
  }
  // An event without a processor kind falls back to the note, if it has one.
  return e.note ? *e.note : "";
}

std::string TraceEntry::Text() const {
  if (kind == TraceKind::Call) return note ? *note : "";
  if (kind == TraceKind::Cpu) return CpuText(*this);
  // Tested before the part, because an entry from an absent chip still names its part. Memory
  // accesses with this flag go on to their part's describer.
  if ((flags & kTraceNoDevice) && (kind == TraceKind::IoRead || kind == TraceKind::IoWrite)) return "(no device)";
  switch (part) {
    case Part::Checkpoint: return DescribeCheckpoint(*this);
    case Part::Cmos: return DescribeCmos(*this);
    case Part::PciExpress: return DescribePciExpress(*this);
    case Part::PmTimer: return DescribePmTimer(*this);
    case Part::SuperIo: return DescribeSuperIo(*this);
    case Part::Uart: return DescribeUart(*this);
    case Part::None: break;
  }
  return "(no device)";
}

std::string TraceEntry::ToString() const {
  // Width is in bytes: 1 gives "in8" with two hex digits, 4 gives "in32" with eight.
  const std::string bits = std::to_string(width * 8);
  std::string head;
  switch (kind) {
    case TraceKind::IoRead: head = "in" + bits + "  " + Hex(address, 4) + " -> " + Hex(value, width * 2); break;
    case TraceKind::IoWrite: head = "out" + bits + " " + Hex(address, 4) + " <- " + Hex(value, width * 2); break;
    case TraceKind::MmioRead: head = "mmio" + bits + " " + Hex(address, 8) + " -> " + Hex(value, width * 2); break;
    case TraceKind::MmioWrite: head = "mmio" + bits + " " + Hex(address, 8) + " <- " + Hex(value, width * 2); break;
    // Calls and processor events have no address or value to put in front, so they return here.
    case TraceKind::Call: return "call " + Text();
    case TraceKind::Cpu: return "cpu  " + Text();
  }
  const std::string text = Text();
  // Without a decoded meaning the separating spaces are left off too.
  return text.empty() ? head : head + "  " + text;
}

}  // namespace vantrel::sim
