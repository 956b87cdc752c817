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
    // The mask keeps the subscript inside the array; entries whose indices differ only in
    // masked-off bits share a byte, and the last one visited wins.
    for (auto [index, value] : s.cmos) bytes_[index & CMOS_INDEX_MASK] = value;
  }
  uint32_t PortRead(uint16_t port, uint8_t width, TraceEntry &entry) override {
    entry.part = Part::Cmos;
    if (port == CMOS_INDEX_PORT) {
      entry.reg = Register::CmosIndex;
      return 0xFF;  // write-only
    }
    entry.reg = Register::CmosData;
    entry.index = index_;
    return bytes_[index_];
  }
  void PortWrite(uint16_t port, uint8_t width, uint32_t value, TraceEntry &entry) override {
    entry.part = Part::Cmos;
    if (port == CMOS_INDEX_PORT) {
      entry.reg = Register::CmosIndex;
      // The selection holds until the next index write. Data accesses do not advance it, which is
      // why ReadCmosErrorLevel selects each of its four bytes anew.
      index_ = value & CMOS_INDEX_MASK;
      return;
    }
    entry.reg = Register::CmosData;
    entry.index = index_;
    bytes_[index_] = uint8_t(value);
  }
  void Observe(std::map<std::string, std::string> &out) const override {
    // The size is passed explicitly because the bytes may contain zeros, which would otherwise end
    // the string early.
    out["cmos"] = std::string(reinterpret_cast<const char *>(bytes_.data()), bytes_.size());
  }

 private:
  std::array<uint8_t, 128> bytes_;
  uint8_t index_ = 0;
};

}  // namespace

std::string DescribeCmos(const TraceEntry &e) {
  const bool read = e.kind == TraceKind::IoRead;
  if (e.reg == Register::CmosIndex) {
    if (read) return "CMOS index (write-only)";
    return "CMOS index " + Hex(e.value & CMOS_INDEX_MASK, 2) + ((e.value & CMOS_NMI_DISABLE) ? " (NMI off)" : "");
  }
  return "CMOS[" + Hex(e.index, 2) + "]" + (read ? "" : " written");
}

std::unique_ptr<BoardPart> MakeCmos(Platform &p, const Scenario &s) {
  auto d = std::make_unique<Cmos>(s);
  // One mapping covers the index port and the data port after it. The machine gets a plain
  // pointer; ownership goes to the caller, and moving the unique_ptr leaves the object's address
  // unchanged.
  p.machine().MapPorts(CMOS_INDEX_PORT, 2, d.get());
  return d;
}

}  // namespace vantrel::sim
