// The checkpoint ports the halt loop touches: the delay port 0x84, the checkpoint
// port 0xCB0 and the four-byte display at 0xE8..0xEB, which shows ASCII characters.
// The module's headers before the standard ones (Base.h spells NULL its own way).
#include "Base.h"

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "Board.h"
#include "Platform.h"

namespace vantrel::sim {

namespace {

constexpr uint16_t kDisplayPort = 0xE8;  // 0xE8..0xEB

// The four display characters, '.' for what is not printable.
std::string Display(uint32_t bytes) {
  std::string text;
  for (unsigned i = 0; i < 4; ++i) {
    const char c = char(bytes >> (8 * i));
    text += c >= 0x20 && c < 0x7F ? c : '.';
  }
  return text;
}

// Holds the last byte written to 0xCB0, the four display bytes and the access counters. The
// machine is given this object's address for all three port ranges, so the object must stay in
// place while they are mapped.
class CheckpointPorts : public BoardPart, public PortDevice {
 public:
  static constexpr uint16_t kDelayPort = 0x84;
  static constexpr uint16_t kCheckpointPort = 0xCB0;

  explicit CheckpointPorts(Platform &platform) {
    Machine &machine = platform.machine();
    machine.MapPorts(kDelayPort, 1, this);
    machine.MapPorts(kCheckpointPort, 1, this);
    machine.MapPorts(kDisplayPort, 4, this);
  }

  uint32_t PortRead(uint16_t port, uint8_t width, TraceEntry &entry) override {
    entry.part = Part::Checkpoint;
    if (port == kDelayPort) {
      ++delay_reads_;
      entry.reg = Register::Delay;
      return 0xFFFFFFFFu;
    }
    if (port == kCheckpointPort) {
      entry.reg = Register::Checkpoint;
      return checkpoint_.value_or(0);
    }
    uint32_t value = 0;
    // The second condition clips an access that runs past 0xEB: a 4-byte read at 0xEA returns
    // display bytes 2 and 3 in its low half and zeros above.
    for (unsigned i = 0; i < width && port - kDisplayPort + i < 4; ++i)
      value |= uint32_t(display_[port - kDisplayPort + i]) << (8 * i);
    entry.reg = Register::Display;
    return value;
  }

  void PortWrite(uint16_t port, uint8_t width, uint32_t value, TraceEntry &entry) override {
    entry.part = Part::Checkpoint;
    if (port == kDelayPort) {
      ++delay_writes_;
      entry.reg = Register::Delay;
      return;
    }
    if (port == kCheckpointPort) {
      checkpoint_ = uint8_t(value);
      ++checkpoint_writes_;
      entry.reg = Register::Checkpoint;
      return;
    }
    for (unsigned i = 0; i < width && port - kDisplayPort + i < 4; ++i)
      display_[port - kDisplayPort + i] = uint8_t(value >> (8 * i));
    // Counts accesses, not bytes: one 32-bit write adds 1.
    ++display_writes_;
    entry.reg = Register::Display;
    entry.index = uint32_t(port - kDisplayPort);
    // Keeps a snapshot of the whole display after this write, so a narrow write can still be
    // described with the characters left by earlier ones. The bytes are ORed in, which relies on
    // detail being zero on entry.
    for (unsigned i = 0; i < 4; ++i) entry.detail |= uint64_t(display_[i]) << (8 * i);
  }

  void Report(std::ostream &out) const override {
    // Delay port writes are not tested here, so they alone print no line; Observe still gives
    // their count.
    if (delay_reads_ == 0 && checkpoint_writes_ == 0 && display_writes_ == 0) return;
    out << "Checkpoint ports: " << delay_reads_ << " delay reads of 0x84";
    if (checkpoint_) out << ", 0xCB0 = " << Hex(*checkpoint_, 2);
    if (display_writes_ != 0) out << ", 0xE8..0xEB = \"" << DisplayText() << "\"";
    out << "\n";
  }

  void Observe(std::map<std::string, std::string> &out) const override {
    out["checkpoint.delay_reads"] = std::to_string(delay_reads_);
    out["checkpoint.delay_writes"] = std::to_string(delay_writes_);
    // "none" tells a port never written from one that was written with 0, a difference PortRead
    // cannot show because it returns 0 for both.
    out["checkpoint.cb0"] = checkpoint_ ? Hex(*checkpoint_, 2) : "none";
    out["checkpoint.cb0_writes"] = std::to_string(checkpoint_writes_);
    out["checkpoint.display"] = DisplayText();
    out["checkpoint.display_writes"] = std::to_string(display_writes_);
  }

 private:
  std::string DisplayText() const {
    // The bytes promote to int before shifting; the top one is cast first because a value of 0x80
    // or more shifted by 24 would not fit a signed int.
    return Display(display_[0] | display_[1] << 8 | display_[2] << 16 | uint32_t(display_[3]) << 24);
  }

  uint64_t delay_reads_ = 0, delay_writes_ = 0, checkpoint_writes_ = 0, display_writes_ = 0;
  std::optional<uint8_t> checkpoint_;
  uint8_t display_[4] = {0, 0, 0, 0};
};

}  // namespace

// Works from the trace entry alone, never from the part's current state, so an old entry keeps its
// meaning after later writes.
std::string DescribeCheckpoint(const TraceEntry &e) {
  const bool read = e.kind == TraceKind::IoRead;
  switch (e.reg) {
    case Register::Delay: return read ? "delay" : "delay port write";
    case Register::Checkpoint: return read ? "checkpoint" : "checkpoint " + Hex(e.value & 0xFF, 2);
    default: break;
  }
  if (read) return "display";
  std::string shown;
  // Lists just the bytes this access wrote, starting at the entry's index: a 2-byte write at 0xEA
  // has index 2 and names 0xEA and 0xEB. The full display follows from detail.
  for (unsigned i = 0; i < e.width && e.index + i < 4; ++i) {
    const uint8_t byte = uint8_t(e.value >> (8 * i));
    shown += Hex(kDisplayPort + e.index + i, 2) + "=" +
             (byte >= 0x20 && byte < 0x7F ? std::string("'") + char(byte) + "'" : Hex(byte, 2)) + " ";
  }
  return "display " + shown + "\"" + Display(uint32_t(e.detail)) + "\"";
}

std::unique_ptr<BoardPart> MakeCheckpointPorts(Platform &platform, const Scenario &) {
  return std::make_unique<CheckpointPorts>(platform);
}

}  // namespace vantrel::sim
