// A 16550 UART as its datasheet describes it, transmit side only: divisor latch
// behind DLAB, IER, IIR/FCR with the FIFO status bits, LCR, MCR, LSR, MSR and the
// scratch register. The transmitter drains in virtual time at the programmed divisor
// (10 bits per character, 115200 / divisor bit/s) through a 16-byte transmit FIFO, or
// a one-byte holding register with the FIFOs off. Nothing is ever received.
#pragma once

// The module's headers before the standard ones (Base.h spells NULL its own way).
#include "Base.h"

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Machine.h"
#include "Platform.h"
#include "Scenario.h"

namespace vantrel::sim {

// How the trace and the report call a UART of the board ("primary 0x3F8", "primary 0x2E8").
std::string UartName(uint8_t unit, uint16_t base);

class Uart16550 : public PortDevice {
 public:
  static constexpr unsigned kFifoDepth = 16;
  static constexpr uint32_t kClockRate = 115200;  // bit/s at divisor 1

  // unit: which of the board's UARTs (0 primary, 1 secondary); register n lies at port
  // base + n * stride.
  Uart16550(Machine &machine, uint8_t unit, uint16_t base, uint16_t stride, const UartSetup &setup);

  uint32_t PortRead(uint16_t port, uint8_t width, TraceEntry &entry) override;
  void PortWrite(uint16_t port, uint8_t width, uint32_t value, TraceEntry &entry) override;

  std::string name() const { return UartName(unit_, base_); }
  uint8_t unit() const { return unit_; }
  uint16_t base() const { return base_; }
  uint16_t stride() const { return stride_; }
  bool absent() const { return setup_.absent; }
  uint16_t divisor() const { return divisor_; }
  uint8_t lcr() const { return lcr_; }
  uint8_t ier() const { return ier_; }
  uint8_t mcr() const { return mcr_; }
  bool fifos_enabled() const { return (fcr_ & 0x01) != 0; }
  // Bits per second at the current divisor (0 when the divisor is 0: no baud clock).
  uint32_t BitRate() const { return divisor_ == 0 ? 0 : kClockRate / divisor_; }
  // Time one character (start bit, data bits, parity, stop bits) takes on the line.
  uint64_t CharacterPs() const;

  // Everything the line will carry: bytes already shifted out, the one in the shift
  // register and those still queued (a stuck transmitter sends none of them).
  std::vector<uint8_t> LineBytes() const;
  // One character on the transmit line: when its start bit begins and the format it
  // goes out in.
  struct LineChar {
    uint64_t start_ps;
    uint8_t byte;
    uint16_t divisor;
    uint8_t lcr;
  };
  // The same characters as LineBytes, each with its start time; those still queued get
  // the times at which the transmitter will send them.
  std::vector<LineChar> LineSchedule() const;
  // Bytes the transmitter has not sent yet (queued plus the one being shifted).
  size_t Pending() const;
  uint64_t Lost() const { return lost_; }
  uint64_t Discarded() const { return discarded_; }
  uint64_t LsrReads() const { return lsr_reads_; }

  // False for a stuck transmitter and for divisor 0 (no baud clock): nothing drains.
  bool CanTransmit() const { return !setup_.stuck_transmitter && divisor_ != 0; }
  // Overrides IIR bits 7..6 from now on (nullopt: they follow FCR bit 0 again), as an
  // outside agent changing the part's state between two accesses.
  void ForceFifoBits(std::optional<uint8_t> bits) { setup_.iir_fifo_bits = bits; }
  // Brings the transmitter up to the machine's current time.
  void Update() const;

 private:
  uint8_t Lsr() const;
  uint8_t Iir() const;
  void WriteThr(uint8_t value, TraceEntry &entry);
  void WriteFcr(uint8_t value, TraceEntry &entry);
  // Starts the next character when the transmitter is idle and can run.
  void Kick() const;
  void StartShift(uint64_t start_ps) const;
  unsigned Capacity() const { return fifos_enabled() ? kFifoDepth : 1; }

  Machine &machine_;
  uint8_t unit_;
  uint16_t base_, stride_;
  UartSetup setup_;

  uint16_t divisor_ = 0;
  uint8_t ier_ = 0, fcr_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0;
  // THR-empty interrupt pending (set when the FIFO empties, cleared by an IIR read or a THR write).
  mutable bool thre_interrupt_ = false;

  // Transmitter, advanced lazily from virtual time.
  mutable std::deque<uint8_t> queue_;  // FIFO or holding register
  mutable bool shifting_ = false;
  mutable uint8_t shift_byte_ = 0;
  mutable uint64_t shift_end_ps_ = 0;  // when the byte in the shift register is out
  mutable std::vector<uint8_t> sent_;
  mutable std::vector<LineChar> started_;  // every character that entered the shift register
  uint64_t lost_ = 0;                      // written into a full FIFO
  uint64_t discarded_ = 0;                 // cleared out of the FIFO by FCR
  uint64_t lsr_reads_ = 0;
};

// Both legacy UARTs of the board as one piece: the primary where the board puts it (0x3F8
// by default) and the secondary at 0x2F8, with the board's register stride.
class UartPart : public BoardPart {
 public:
  static constexpr const char *kPartName = "uart";
  static constexpr uint16_t kSecondaryBase = 0x2F8;  // fixed in the module
  UartPart(Platform &platform, const Scenario &scenario);
  void Report(std::ostream &out) const override;
  void Observe(std::map<std::string, std::string> &out) const override;
  Uart16550 &uart(int index) { return *uarts_[index]; }
  const Uart16550 &uart(int index) const { return *uarts_[index]; }

 private:
  std::vector<std::unique_ptr<Uart16550>> uarts_;
  std::vector<std::unique_ptr<UndecodedPorts>> absent_;
};

// Line format of an LCR value: "8N1", "7E2"...
std::string LineFormat(uint8_t lcr);
// The text a UART sent, as reports show it: "  | " and one line per LF, a CR before an
// LF dropped, other control bytes escaped.
void PrintLineText(std::ostream &out, const std::vector<uint8_t> &line);

}  // namespace vantrel::sim
