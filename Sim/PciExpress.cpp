// The PCI Express configuration window: 256 MiB at the board's base (0x80000000 on the
// default board), 4 KiB per function.
// Only the host bridge at 0:0.0 exists; its register 0xFC holds the platform mode.
// The module's headers before the standard ones (Base.h spells NULL its own way).
#include "Hw/PciExpress.h"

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
    host_bridge_[PCI_HOST_BRIDGE_PLATFORM_MODE] = s.platform_mode;
  }
  uint64_t MmioRead(uint64_t address, uint8_t width, TraceEntry &entry) override {
    const uint64_t offset = address - base_;
    entry.part = Part::PciExpress;
    entry.reg =
        offset == PcieOffset(0, 0, 0, PCI_HOST_BRIDGE_PLATFORM_MODE) ? Register::PlatformMode : Register::PciConfig;
    entry.index = uint32_t(offset);
    if ((offset >> 12) != 0) {
      entry.flags |= kTraceNoDevice;
      return width >= 8 ? ~0ull : (1ull << (width * 8)) - 1;
    }
    uint64_t value = 0;
    for (uint8_t i = 0; i < width && (offset & 0xFFF) + i < 4096; ++i)
      value |= uint64_t((offset & 0xFFF) + i < host_bridge_.size() ? host_bridge_[(offset & 0xFFF) + i] : 0) << (8 * i);
    return value;
  }
  void MmioWrite(uint64_t address, uint8_t width, uint64_t value, TraceEntry &entry) override {
    entry.part = Part::PciExpress;
    entry.reg = Register::PciConfig;
    entry.index = uint32_t(address - base_);
  }

 private:
  uint64_t base_;
  std::array<uint8_t, 256> host_bridge_;
};

}  // namespace

std::string DescribePciExpress(const TraceEntry &e) {
  char where[48];
  snprintf(where, sizeof(where), "PCI %02X:%02X.%X [0x%03X]", unsigned(e.index >> 20), unsigned((e.index >> 15) & 0x1F),
           unsigned((e.index >> 12) & 7), unsigned(e.index & 0xFFF));
  if (e.kind == TraceKind::MmioWrite) return where + std::string(" (write ignored)");
  if (e.flags & kTraceNoDevice) return where + std::string(" (no device)");
  if (e.reg == Register::PlatformMode) return where + std::string(" (platform mode)");
  return where;
}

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
