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

class CheckpointPorts : public BoardPart, public PortDevice {
 public:
  static constexpr uint16_t kDelayPort = 0x84;
  static constexpr uint16_t kCheckpointPort = 0xCB0;
  static constexpr uint16_t kDisplayPort = 0xE8;  // 0xE8..0xEB

  explicit CheckpointPorts(Platform &platform) {
    Machine &machine = platform.machine();
    machine.MapPorts(kDelayPort, 1, this);
    machine.MapPorts(kCheckpointPort, 1, this);
    machine.MapPorts(kDisplayPort, 4, this);
  }

  uint32_t PortRead(uint16_t port, uint8_t width, std::string &decoded) override {
    if (port == kDelayPort) {
      ++delay_reads_;
      decoded = "delay";
      return 0xFFFFFFFFu;
    }
    if (port == kCheckpointPort) {
      decoded = "checkpoint";
      return checkpoint_.value_or(0);
    }
    uint32_t value = 0;
    for (unsigned i = 0; i < width && port - kDisplayPort + i < 4; ++i)
      value |= uint32_t(display_[port - kDisplayPort + i]) << (8 * i);
    decoded = "display";
    return value;
  }

  void PortWrite(uint16_t port, uint8_t width, uint32_t value, std::string &decoded) override {
    if (port == kDelayPort) {
      ++delay_writes_;
      decoded = "delay port write";
      return;
    }
    if (port == kCheckpointPort) {
      checkpoint_ = uint8_t(value);
      ++checkpoint_writes_;
      decoded = "checkpoint " + Hex(value & 0xFF, 2);
      return;
    }
    std::string shown;
    for (unsigned i = 0; i < width && port - kDisplayPort + i < 4; ++i) {
      uint8_t byte = uint8_t(value >> (8 * i));
      display_[port - kDisplayPort + i] = byte;
      shown += Hex(port + i, 2) + "=" + Shown(byte) + " ";
    }
    ++display_writes_;
    decoded = "display " + shown + "\"" + DisplayText() + "\"";
  }

  void Report(std::ostream &out) const override {
    if (delay_reads_ == 0 && checkpoint_writes_ == 0 && display_writes_ == 0) return;
    out << "Checkpoint ports: " << delay_reads_ << " delay reads of 0x84";
    if (checkpoint_) out << ", 0xCB0 = " << Hex(*checkpoint_, 2);
    if (display_writes_ != 0) out << ", 0xE8..0xEB = \"" << DisplayText() << "\"";
    out << "\n";
  }

  void Observe(std::map<std::string, std::string> &out) const override {
    out["checkpoint.delay_reads"] = std::to_string(delay_reads_);
    out["checkpoint.delay_writes"] = std::to_string(delay_writes_);
    out["checkpoint.cb0"] = checkpoint_ ? Hex(*checkpoint_, 2) : "none";
    out["checkpoint.cb0_writes"] = std::to_string(checkpoint_writes_);
    out["checkpoint.display"] = DisplayText();
    out["checkpoint.display_writes"] = std::to_string(display_writes_);
  }

 private:
  static std::string Shown(uint8_t byte) {
    return byte >= 0x20 && byte < 0x7F ? std::string("'") + char(byte) + "'" : Hex(byte, 2);
  }
  std::string DisplayText() const {
    std::string text;
    for (uint8_t byte : display_) text += byte >= 0x20 && byte < 0x7F ? char(byte) : '.';
    return text;
  }

  uint64_t delay_reads_ = 0, delay_writes_ = 0, checkpoint_writes_ = 0, display_writes_ = 0;
  std::optional<uint8_t> checkpoint_;
  uint8_t display_[4] = {0, 0, 0, 0};
};

}  // namespace

std::unique_ptr<BoardPart> MakeCheckpointPorts(Platform &platform, const Scenario &) {
  return std::make_unique<CheckpointPorts>(platform);
}

}  // namespace vantrel::sim
