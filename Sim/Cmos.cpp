// CMOS RAM behind index port 0x70 and data port 0x71 (128 bytes; bit 7 of the index
// masks NMI and is not part of the address).
#include <array>

#include "Hw/Cmos.h"
#include "Board.h"
#include "Platform.h"

namespace vantrel::sim {
namespace {

class Cmos : public BoardPart, public PortDevice {
 public:
  explicit Cmos(const Scenario &s) {
    bytes_.fill(0);
    for (auto [index, value] : s.cmos) bytes_[index & CMOS_INDEX_MASK] = value;
  }
  uint32_t PortRead(uint16_t port, uint8_t width, std::string &decoded) override {
    if (port == CMOS_INDEX_PORT) {
      decoded = "CMOS index (write-only)";
      return 0xFF;
    }
    decoded = "CMOS[" + Hex(index_, 2) + "]";
    return bytes_[index_];
  }
  void PortWrite(uint16_t port, uint8_t width, uint32_t value, std::string &decoded) override {
    if (port == CMOS_INDEX_PORT) {
      index_ = value & CMOS_INDEX_MASK;
      decoded = "CMOS index " + Hex(index_, 2) + ((value & CMOS_NMI_DISABLE) ? " (NMI off)" : "");
      return;
    }
    bytes_[index_] = uint8_t(value);
    decoded = "CMOS[" + Hex(index_, 2) + "] written";
  }
  void Observe(std::map<std::string, std::string> &out) const override {
    out["cmos"] = std::string(reinterpret_cast<const char *>(bytes_.data()), bytes_.size());
  }

 private:
  std::array<uint8_t, 128> bytes_;
  uint8_t index_ = 0;
};

}  // namespace

std::unique_ptr<BoardPart> MakeCmos(Platform &p, const Scenario &s) {
  auto d = std::make_unique<Cmos>(s);
  p.machine().MapPorts(CMOS_INDEX_PORT, 2, d.get());
  return d;
}

}  // namespace vantrel::sim
