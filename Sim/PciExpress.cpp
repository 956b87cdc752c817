// The PCI Express configuration window: 256 MiB at the board's base (0x80000000 on the
// default board), 4 KiB per function.
// Only the host bridge at 0:0.0 exists; its register 0xFC holds the platform mode.
#include <array>
#include <stdexcept>

#include "Board.h"
#include "Platform.h"

namespace vantrel::sim {
namespace {

class PciExpressWindow : public BoardPart, public MmioDevice {
 public:
  PciExpressWindow(const Scenario &s, uint64_t base) : base_(base) {
    host_bridge_.fill(0);
    // Vendor/device ID of a made-up host bridge, class 06/00 (host bridge).
    host_bridge_[0x00] = 0x56, host_bridge_[0x01] = 0x7A, host_bridge_[0x02] = 0x01, host_bridge_[0x03] = 0x00;
    host_bridge_[0x0B] = 0x06;
    host_bridge_[0xFC] = s.platform_mode;
  }
  static std::string Where(uint64_t offset) {
    char buf[48];
    snprintf(buf, sizeof(buf), "PCI %02X:%02X.%X [0x%03X]", unsigned(offset >> 20), unsigned((offset >> 15) & 0x1F),
             unsigned((offset >> 12) & 7), unsigned(offset & 0xFFF));
    return buf;
  }
  uint64_t MmioRead(uint64_t address, uint8_t width, std::string &decoded) override {
    const uint64_t offset = address - base_;
    decoded = Where(offset);
    if ((offset >> 12) != 0) {
      decoded += " (no device)";
      return width >= 8 ? ~0ull : (1ull << (width * 8)) - 1;
    }
    uint64_t value = 0;
    for (uint8_t i = 0; i < width && (offset & 0xFFF) + i < 4096; ++i)
      value |= uint64_t((offset & 0xFFF) + i < host_bridge_.size() ? host_bridge_[(offset & 0xFFF) + i] : 0) << (8 * i);
    if ((offset & 0xFFF) == 0xFC) decoded += " (platform mode)";
    return value;
  }
  void MmioWrite(uint64_t address, uint8_t width, uint64_t value, std::string &decoded) override {
    decoded = Where(address - base_) + " (write ignored)";
  }

 private:
  uint64_t base_;
  std::array<uint8_t, 256> host_bridge_;
};

}  // namespace

std::unique_ptr<BoardPart> MakePciExpress(Platform &p, const Scenario &s) {
  const uint64_t base = p.pci_express_base();
  for (const auto &r : p.regions())
    if (base < r.base + r.size && r.base < base + layout::kPciExpressSize)
      throw std::runtime_error("the PCI Express window at " + Hex(base) + " overlaps simulated " + r.name + " memory");
  auto d = std::make_unique<PciExpressWindow>(s, base);
  p.machine().MapMmio(base, layout::kPciExpressSize, d.get());
  return d;
}

}  // namespace vantrel::sim
