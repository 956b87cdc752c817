/*
 * Simulates the configuration registers of a Super I/O chip behind an index port and a data port.
 * A write to the index port picks a register, and the data port then reads or writes it, either in
 * the shared global set or in the set of the selected logical device. Both directions fill in the
 * trace entry's fields, from which DescribeSuperIo makes the text later. The reports read the same
 * registers without going through the ports.
 */
#include "Sim/SuperIo.h"
#include "Board.h"

#include <ostream>

#include "Hw/SuperIo.h"

namespace vantrel::sim {

namespace {

const char *RegisterName(uint8_t reg) {
  switch (reg) {
    case SIO_LDN: return "logical device";
    case 0x20: return "chip ID high";
    case 0x21: return "chip ID low";
    case SIO_ACTIVATE: return "activate";
    case SIO_IO_BASE_HIGH: return "I/O base high";
    case SIO_IO_BASE_LOW: return "I/O base low";
    case SIO_IRQ: return "IRQ";
    default: return reg < SIO_DEVICE_REGISTERS ? "global register" : "device register";
  }
}

// The chip ID.
bool ReadOnly(uint8_t reg) { return reg == 0x20 || reg == 0x21; }

std::string Meaning(uint8_t reg, uint8_t value) {
  switch (reg) {
    case SIO_LDN:
      // The board routes the primary UART through device 3 and the secondary through 2.
      return "select LD" + std::to_string(value) +
             (value == 3   ? ": primary 0x3F8"
              : value == 2 ? ": secondary 0x2F8"
                           : "");
    // Only the exact value 1 counts as active, which is also the test Routing makes; 0x03 would
    // show as "not 1: inactive".
    case SIO_ACTIVATE: return value == 1 ? "active" : value == 0 ? "inactive" : "not 1: inactive";
    case SIO_IRQ: return "IRQ " + std::to_string(value & 0x0F);
    default: return RegisterName(reg);
  }
}

}  // namespace

SuperIo::SuperIo(Platform &platform, const Scenario &scenario) : absent_(scenario.sio_absent) {
  // Indexing the map creates the device with all its registers zero. Until something writes them,
  // Routing therefore shows I/O base 0x0000 and IRQ 0.
  devices_[SIO_LDN_UART_PRIMARY][SIO_ACTIVATE] = scenario.sio_device3_active;
  devices_[SIO_LDN_UART_SECONDARY][SIO_ACTIVATE] = scenario.sio_device2_active;
  if (absent_)
    platform.machine().MapPorts(kIndexPort, 2, &undecoded_);
  else
    platform.machine().MapPorts(kIndexPort, 2, this);
}

// Uses find because indexing would insert a device, which a const method cannot do. A device
// nobody has touched reads 0, just as it does through the data port.
uint8_t SuperIo::Device(uint8_t logical_device, uint8_t reg) const {
  auto it = devices_.find(logical_device);
  return it == devices_.end() ? 0 : it->second[reg];
}

uint32_t SuperIo::PortRead(uint16_t port, uint8_t width, TraceEntry &entry) {
  entry.part = Part::SuperIo;
  if (port == kIndexPort) {
    entry.reg = Register::SioIndex;
    return index_;
  }
  entry.reg = Register::SioData;
  entry.index = index_;
  // The selection is stored with the access, since the text is made later, when another device may
  // be selected.
  entry.detail = selected();
  // Reading a device number not seen before adds that device, filled with zeros.
  return index_ < SIO_DEVICE_REGISTERS ? global_[index_] : devices_[selected()][index_];
}

void SuperIo::PortWrite(uint16_t port, uint8_t width, uint32_t raw, TraceEntry &entry) {
  uint8_t value = uint8_t(raw);
  entry.part = Part::SuperIo;
  if (port == kIndexPort) {
    entry.reg = Register::SioIndex;
    index_ = value;
    return;
  }
  entry.reg = Register::SioData;
  entry.index = index_;
  entry.detail = selected();
  // The entry is complete at this point, so the ignored write still appears in the trace, marked
  // as read-only.
  if (ReadOnly(index_)) return;
  // Writing register 0x07 lands here and is what changes the selection. The entry keeps the device
  // that was selected before the write.
  if (index_ < SIO_DEVICE_REGISTERS)
    global_[index_] = value;
  else
    devices_[selected()][index_] = value;
}

std::string DescribeSuperIo(const TraceEntry &e) {
  const bool read = e.kind == TraceKind::IoRead;
  const uint8_t value = uint8_t(e.value);
  if (e.reg == Register::SioIndex)
    return read ? "SIO index -> " + Hex(value, 2) : "SIO index <- " + Hex(value, 2) + " (" + RegisterName(value) + ")";
  const uint8_t reg = uint8_t(e.index);
  std::string text =
      reg < SIO_DEVICE_REGISTERS ? "SIO " + Hex(reg, 2) : "SIO LD" + std::to_string(e.detail) + " " + Hex(reg, 2);
  text += (read ? " -> " : " <- ") + Hex(value, 2) + " (" + Meaning(reg, value) + ")";
  if (!read && ReadOnly(reg)) text += " [read-only]";
  return text;
}

std::string SuperIo::Routing(uint8_t ld) const {
  uint8_t active = Device(ld, SIO_ACTIVATE);
  std::string text = "LD" + std::to_string(ld) + " ";
  text += active == 1 ? "active" : "inactive (activate " + Hex(active, 2) + ")";
  // The high byte is shifted up over the low one: 0x03 and 0xF8 give 0x03F8.
  text += ", I/O " + Hex(uint16_t(Device(ld, SIO_IO_BASE_HIGH) << 8 | Device(ld, SIO_IO_BASE_LOW)), 4);
  text += ", IRQ " + std::to_string(Device(ld, SIO_IRQ) & 0x0F);
  return text;
}

void SuperIo::Report(std::ostream &out) const {
  if (absent_) {
    out << "Super I/O: absent (0x4E/0x4F read 0xFF)\n";
    return;
  }
  out << "Super I/O at 0x4E/0x4F: selected LD" << int(selected()) << "\n";
  out << "  primary 0x3F8: " << Routing(3) << "\n";
  out << "  secondary 0x2F8: " << Routing(2) << "\n";
}

void SuperIo::Observe(std::map<std::string, std::string> &out) const {
  if (absent_) {
    out["sio"] = "absent";
    return;
  }
  out["sio.selected"] = std::to_string(selected());
  out["sio.ld3"] = Routing(3);
  out["sio.ld2"] = Routing(2);
}

std::unique_ptr<BoardPart> MakeSuperIo(Platform &platform, const Scenario &scenario) {
  return std::make_unique<SuperIo>(platform, scenario);
}

}  // namespace vantrel::sim
