// A Super I/O configuration interface in the standard register layout: index port
// 0x4E, data port 0x4F, global registers below 0x30 (0x07 selects the logical device),
// per-device registers from 0x30 up (0x30 activate, 0x60/0x61 I/O base, 0x70 IRQ).
// The chip answers without an entry key. With no chip on the board the ports are
// left undecoded and read 0xFF.
#pragma once

// The module's headers before the standard ones (Base.h spells NULL its own way).
#include "Base.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "Machine.h"
#include "Hw/SuperIo.h"
#include "Platform.h"
#include "Scenario.h"

namespace vantrel::sim {

class SuperIo : public PortDevice, public BoardPart {
 public:
  static constexpr const char *kPartName = "super-io";
  static constexpr uint16_t kIndexPort = SIO_INDEX_PORT, kDataPort = SIO_DATA_PORT;

  SuperIo(Platform &platform, const Scenario &scenario);

  uint32_t PortRead(uint16_t port, uint8_t width, TraceEntry &entry) override;
  void PortWrite(uint16_t port, uint8_t width, uint32_t value, TraceEntry &entry) override;
  void Report(std::ostream &out) const override;
  void Observe(std::map<std::string, std::string> &out) const override;

  bool absent() const { return absent_; }
  uint8_t selected() const { return global_[SIO_LDN]; }
  // A logical device's configuration register (0x30..0xFF).
  uint8_t Device(uint8_t logical_device, uint8_t reg) const;
  // "LD3 active, I/O 0x03F8, IRQ 4".
  std::string Routing(uint8_t logical_device) const;

 private:
  bool absent_;
  UndecodedPorts undecoded_{Part::SuperIo, 0};  // the ports of an absent chip
  uint8_t index_ = 0;
  std::array<uint8_t, 0x30> global_{};
  std::map<uint8_t, std::array<uint8_t, 0x100>> devices_;
};

}  // namespace vantrel::sim
