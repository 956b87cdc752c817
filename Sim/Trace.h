// One entry of the machine's trace, typed: what kind of event, the board part and the
// register an access reached (the registers by their datasheet names, as in
// Include/Hw/), the service a call went to, and the facts the part saw. The decoded
// text is made from these fields when someone reads it, by the part's own describer,
// so that recording an access builds no text and every tool reads fields, not words.
#pragma once

#include <cstdint>
#include <string>

#include "Host/Text.h"
#include "Sim/Services.h"

namespace vantrel::sim {

enum class TraceKind : uint8_t { IoRead, IoWrite, MmioRead, MmioWrite, Call, Cpu };

// The board part that answered an access; None where no device decodes it.
enum class Part : uint8_t { None, Checkpoint, Cmos, PciExpress, PmTimer, SuperIo, Uart };

// The register an access reached.
enum class Register : uint8_t {
  None,
  // A 16550's, as its offset and DLAB select them (Include/Hw/Uart16550.h).
  UartRbr,
  UartThr,
  UartDll,
  UartDlm,
  UartIer,
  UartIir,
  UartFcr,
  UartLcr,
  UartMcr,
  UartLsr,
  UartMsr,
  UartScr,
  // The Super I/O's index and data ports; `index` is the configuration register the
  // data port reached (SIO_LDN, SIO_ACTIVATE, ...).
  SioIndex,
  SioData,
  // CMOS; `index` is the byte the data port reached (CMOS_SERIAL_RATE, ...).
  CmosIndex,
  CmosData,
  PmTimer,       // `index`: the byte of the 32-bit count the access began at
  PciConfig,     // `index`: the offset in the configuration window (bus, device, function, register)
  PlatformMode,  // the host bridge's PCI_HOST_BRIDGE_PLATFORM_MODE
  Delay,
  Checkpoint,
  Display,  // the halt loop's ports
};

// What a processor event was.
enum class CpuEvent : uint8_t { None, ReadTsc, Pause, Breakpoint, ReadEflags, DisableInterrupts, EnableInterrupts };

// Part-specific facts in TraceEntry::flags.
inline constexpr uint8_t kTraceLost = 0x01;         // a UART byte written into a full FIFO
inline constexpr uint8_t kTraceNotCounting = 0x02;  // a PM timer that does not count
inline constexpr uint8_t kTraceNoDevice = 0x04;     // an absent chip, a PCI function that does not exist

struct TraceEntry {
  TraceKind kind = TraceKind::Cpu;
  Part part = Part::None;
  uint8_t unit = 0;  // which of the part's devices (UART 0 primary, 1 secondary)
  Register reg = Register::None;
  uint8_t width = 0;  // bytes
  uint8_t flags = 0;
  CpuEvent cpu = CpuEvent::None;
  ServiceId service = ServiceId::Count;  // Call: the service; Count for a platform event
  // See Register; a UART's entries hold the UART's base port.
  uint32_t index = 0;
  uint32_t count = 1;    // identical events folded into this entry, back to back
  uint64_t address = 0;  // port or memory address
  uint64_t value = 0;
  uint64_t detail = 0;  // what else the text needs: the divisor, the selected device...
  // Call and platform events: what was asked and answered, worded when it happened (the
  // words read memory that may change); owned by the machine.
  const std::string *note = nullptr;
  // Virtual time (ps) when the first event began and the last one ended.
  uint64_t start_ps = 0, end_ps = 0;

  // Virtual time one of the folded events took.
  uint64_t EachPs() const { return (end_ps - start_ps) / count; }
  // The decoded meaning ("primary 0x3F8 LSR -> 0x60 (THRE TEMT)"), and the whole line
  // with the access in front ("in8  0x03FD -> 0x60  primary 0x3F8 LSR ...").
  std::string Text() const;
  std::string ToString() const;
  bool IsTransmit() const { return kind == TraceKind::IoWrite && reg == Register::UartThr; }
  // The same event: time and count are not part of it.
  bool operator==(const TraceEntry &o) const {
    return kind == o.kind && part == o.part && unit == o.unit && reg == o.reg && width == o.width && flags == o.flags &&
           cpu == o.cpu && service == o.service && index == o.index && address == o.address && value == o.value &&
           detail == o.detail && (note == o.note || (note && o.note && *note == *o.note));
  }
};

// A message the module asked its debug library to route, seen at the library's entry:
// the level and the format it passed, the text they make with the arguments, and where
// its work begins in the trace (entries before it).
struct TraceMessage {
  uint64_t level = 0;
  std::string format, text;
  size_t position = 0;
  uint64_t start_ps = 0;
};

// The describers, one per part, each in its part's file.
std::string DescribeCheckpoint(const TraceEntry &entry);
std::string DescribeCmos(const TraceEntry &entry);
std::string DescribePciExpress(const TraceEntry &entry);
std::string DescribePmTimer(const TraceEntry &entry);
std::string DescribeSuperIo(const TraceEntry &entry);
std::string DescribeUart(const TraceEntry &entry);

// Hex text as every tool prints it.
using host::Hex;

}  // namespace vantrel::sim
