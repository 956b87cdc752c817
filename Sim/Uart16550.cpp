/*
 * Simulates 16550 transmitters in virtual time and collects what they put on the line. A byte
 * written to THR joins queue_, Kick moves it to the shift register when that is idle, and Update
 * brings the state up to the machine's clock, passing finished bytes to sent_. Nothing runs
 * between accesses, so code that depends on the queue or changes the line setup calls Update
 * first. Port accesses fill in trace entries that DescribeUart words later, and UartPart maps the
 * board's two devices and reports on them.
 */
#include "Sim/Uart16550.h"
#include "Board.h"

#include <ostream>

#include "Hw/Uart16550.h"

namespace vantrel::sim {

namespace {

// Names are indexed by bit number and listed from the lowest bit up, so 0x60 in LSR reads "THRE
// TEMT". Bits without a name are skipped, and the fallback text appears when no named bit is set.
std::string Bits(uint8_t value, const char *const names[8], const char *none) {
  std::string out;
  for (int bit = 0; bit < 8; ++bit)
    if (value & (1u << bit) && names[bit] != nullptr) out += (out.empty() ? "" : " ") + std::string(names[bit]);
  return out.empty() ? none : out;
}

std::string Printable(uint8_t c) {
  if (c >= 0x20 && c < 0x7F) return std::string(" '") + char(c) + "'";
  if (c == '\r') return " CR";
  if (c == '\n') return " LF";
  return "";
}

std::string Escaped(const std::vector<uint8_t> &bytes) {
  std::string out;
  for (uint8_t c : bytes) {
    // The backslash is doubled so that a sent one cannot be taken for the start of an escape.
    // Other unprintable bytes lose the 0x that Hex puts in front: 0x07 becomes \x07.
    if (c == '\\')
      out += "\\\\";
    else if (c >= 0x20 && c < 0x7F)
      out += char(c);
    else if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += "\\x" + Hex(c, 2).substr(2);
  }
  return out;
}

}  // namespace

std::string LineFormat(uint8_t lcr) {
  // Stop length is counted in half bits so that 1.5 stop bits stays a whole number, 3.
  const uint32_t stop = UartLcrStopHalfBits(lcr);
  return std::to_string(UartLcrDataBits(lcr)) + UartLcrParity(lcr) + (stop == 2 ? "1" : stop == 3 ? "1.5" : "2");
}

Uart16550::Uart16550(Machine &machine, uint8_t unit, uint16_t base, uint16_t stride, const UartSetup &setup)
    : machine_(machine), unit_(unit), base_(base), stride_(stride), setup_(setup) {
  // Without this flag the scenario's LCR and divisor are ignored and the members keep their
  // initial values.
  if (setup.preprogrammed) {
    lcr_ = setup.lcr;
    divisor_ = setup.divisor;
    fcr_ = UART_FCR_FIFOE;
  }
}

// Time one character takes on the line, in picoseconds. LCR 0x03 makes a frame of 10 bits, or 20
// half bits, so divisor 1 gives 20 * 10^12 / 230400 = 86805555 ps. Multiplying before dividing
// keeps the precision, and the largest product, 24 half bits with divisor 65535, still fits in 64
// bits.
uint64_t Uart16550::CharacterPs() const {
  if (divisor_ == 0 || setup_.instant) return 0;
  // Half bit times of divisor / 115200 s each.
  return uint64_t(UartLcrFrameHalfBits(lcr_)) * divisor_ * 1'000'000'000'000ull / (2ull * kClockRate);
}

// Moves the oldest queued byte into the shift register. The queue must not be empty, which both
// callers check. The start time is a parameter because Update starts characters at moments that
// already lie in the past.
void Uart16550::StartShift(uint64_t start_ps) const {
  shift_byte_ = queue_.front();
  queue_.pop_front();
  shifting_ = true;
  shift_end_ps_ = start_ps + CharacterPs();
  // Divisor and format are stored with the character, so reprogramming the UART later does not
  // alter how LineSchedule shows it.
  started_.push_back({start_ps, shift_byte_, divisor_, lcr_});
  // The interrupt is raised when the last queued byte leaves the queue, while that byte is still
  // being shifted out.
  if (queue_.empty() && (ier_ & UART_IER_ETBEI)) thre_interrupt_ = true;
}

// Starts an idle transmitter at the current time. It does nothing while a character is in flight,
// since Update picks up the next one.
void Uart16550::Kick() const {
  if (shifting_ || queue_.empty() || !CanTransmit()) return;
  StartShift(machine_.NowPs());
}

void Uart16550::Update() const {
  if (!CanTransmit()) return;
  uint64_t now = machine_.NowPs();
  // One call may have to finish several characters. With three bytes written at time 0 and
  // 86805555 ps each, an Update at 200000000 ps finishes two and leaves the third running until
  // 260416665 ps.
  while (shifting_ && now >= shift_end_ps_) {
    sent_.push_back(shift_byte_);
    if (queue_.empty()) {
      shifting_ = false;
      break;
    }
    // The next character starts where the last one ended, not at the current time; otherwise the
    // line timing would depend on how often somebody looks.
    StartShift(shift_end_ps_);
  }
}

uint8_t Uart16550::Lsr() const {
  Update();
  // Only the status is held back: Update has already run, so bytes still go out.
  if (setup_.stuck_transmitter) return 0x00;
  uint8_t lsr = 0;
  // THRE needs only an empty queue, TEMT an idle shift register as well. After a single byte LSR
  // reads 0x20 while it is shifted out and 0x60 afterwards.
  if (queue_.empty()) lsr |= UART_LSR_THRE;
  if (queue_.empty() && !shifting_) lsr |= UART_LSR_TEMT;
  return lsr;
}

uint8_t Uart16550::Iir() const {
  Update();
  // 0x02 reports the THR-empty interrupt; 0x01 has bit 0 set, which means that no interrupt is
  // pending.
  uint8_t iir = thre_interrupt_ ? 0x02 : 0x01;
  uint8_t fifo_bits = fifos_enabled() ? 0xC0 : 0x00;
  // The override changes the value read, not the FIFO control register behind it.
  if (setup_.iir_fifo_bits) fifo_bits = *setup_.iir_fifo_bits & 0xC0;
  return uint8_t(iir | fifo_bits);
}

size_t Uart16550::Pending() const {
  Update();
  return queue_.size() + (shifting_ ? 1 : 0);
}

// Everything the line carries once the transmitter has run dry: the bytes sent, then the one in
// flight, then the queue.
std::vector<uint8_t> Uart16550::LineBytes() const {
  Update();
  std::vector<uint8_t> line = sent_;
  // A transmitter that cannot run never gets its held bytes out, so they are left off and show up
  // in Pending instead.
  if (CanTransmit()) {
    if (shifting_) line.push_back(shift_byte_);
    line.insert(line.end(), queue_.begin(), queue_.end());
  }
  // The line carries only the data bits: with 7 of them the mask is 0x7F, and 0xC1 goes out as
  // 0x41.
  const uint8_t mask = uint8_t((1u << UartLcrDataBits(lcr_)) - 1);
  for (auto &c : line) c &= mask;
  return line;
}

std::vector<Uart16550::LineChar> Uart16550::LineSchedule() const {
  Update();
  // The character in the shift register is already the last entry of started_, so only the queued
  // ones need adding.
  std::vector<LineChar> line = started_;
  if (CanTransmit()) {
    // Queued bytes are scheduled ahead, back to back from the end of the current character, on the
    // assumption that divisor and format stay as they are.
    uint64_t start = shifting_ ? shift_end_ps_ : machine_.NowPs();
    for (uint8_t byte : queue_) {
      line.push_back({start, byte, divisor_, lcr_});
      start += CharacterPs();
    }
  } else if (shifting_) {
    line.pop_back();  // stopped in the shift register: LineBytes leaves it out too
  }
  return line;
}

void Uart16550::WriteThr(uint8_t value, TraceEntry &entry) {
  // Finished characters have to leave first, or a queue that has since drained would still look
  // full and the byte would count as lost.
  Update();
  // Cleared before Kick, because an idle transmitter takes the byte at once and StartShift may
  // raise the interrupt again.
  thre_interrupt_ = false;
  if (queue_.size() >= Capacity()) {
    ++lost_;
    entry.flags |= kTraceLost;
    // Tells DescribeUart whether a FIFO or the single holding register was full.
    entry.detail = fifos_enabled();
    return;
  }
  queue_.push_back(value);
  Kick();
}

void Uart16550::WriteFcr(uint8_t value, TraceEntry &entry) {
  Update();
  bool enable = (value & UART_FCR_FIFOE) != 0;
  // The size before clearing gives the number of discarded bytes, both for the running total and
  // for the trace.
  size_t before = queue_.size();
  // Switching the FIFOs on or off clears them; bit 2 resets the transmit FIFO. The
  // character in the shift register goes out either way.
  if (enable != fifos_enabled() || (enable && (value & UART_FCR_XFIFOR))) queue_.clear();
  discarded_ += before - queue_.size();
  entry.detail = before - queue_.size();
  // Stored only after the comparison above, which needs the old FIFO state.
  fcr_ = value;
  Kick();
}

uint32_t Uart16550::PortRead(uint16_t port, uint8_t width, TraceEntry &entry) {
  // Turns the port into a register number: with base 0x3F8 and stride 4, port 0x40C is 0x14 / 4 =
  // 5, the LSR.
  const unsigned offset = unsigned(port - base_) / stride_;
  // With DLAB set, the first two offsets reach the divisor latch instead of the data and interrupt
  // enable registers.
  bool dlab = (lcr_ & UART_LCR_DLAB) != 0;
  uint8_t value = 0;
  entry.part = Part::Uart;
  entry.unit = unit_;
  entry.index = base_;
  switch (offset) {
    case UART_RBR:
      entry.reg = dlab ? Register::UartDll : Register::UartRbr;
      entry.detail = divisor_;
      value = dlab ? uint8_t(divisor_) : 0x00;  // nothing is ever received
      break;
    case UART_IER:
      entry.reg = dlab ? Register::UartDlm : Register::UartIer;
      value = dlab ? uint8_t(divisor_ >> 8) : ier_;
      break;
    case UART_IIR:
      entry.reg = Register::UartIir;
      // The value is taken before the flag is cleared, so this read still reports the interrupt.
      value = Iir();
      thre_interrupt_ = false;  // reading IIR clears a THR-empty interrupt it reports
      break;
    case UART_LCR:
      entry.reg = Register::UartLcr;
      value = lcr_;
      break;
    case UART_MCR:
      entry.reg = Register::UartMcr;
      value = mcr_;
      break;
    case UART_LSR:
      entry.reg = Register::UartLsr;
      value = Lsr();
      ++lsr_reads_;
      break;
    case UART_MSR:
      // In loopback RTS shows up as CTS, DTR as DSR, OUT1 as RI and OUT2 as DCD. MCR 0x13, which
      // is LOOP with RTS and DTR, reads back here as 0x30.
      entry.reg = Register::UartMsr;
      // Nothing is connected: the modem inputs are inactive unless looped back from MCR.
      if (mcr_ & UART_MCR_LOOP)
        value = uint8_t(((mcr_ & 0x02) << 3) | ((mcr_ & 0x01) << 5) | ((mcr_ & 0x04) << 4) | ((mcr_ & 0x08) << 4));
      break;
    case UART_SCR:
      entry.reg = Register::UartScr;
      value = scr_;
      break;
  }
  return value;
}

void Uart16550::PortWrite(uint16_t port, uint8_t width, uint32_t raw, TraceEntry &entry) {
  const unsigned offset = unsigned(port - base_) / stride_;
  uint8_t value = uint8_t(raw);
  bool dlab = (lcr_ & UART_LCR_DLAB) != 0;
  entry.part = Part::Uart;
  entry.unit = unit_;
  entry.index = base_;
  switch (offset) {
    case UART_THR:
      if (dlab) {
        // Characters due by now are settled before the divisor changes, so those that start in the
        // meantime are timed at the old rate.
        Update();
        // Only the low half changes: writing 0x0C over divisor 0x0001 gives 0x000C.
        divisor_ = uint16_t((divisor_ & 0xFF00) | value);
        entry.reg = Register::UartDll;
        entry.detail = divisor_;
        // Bytes held back for want of a bit rate can start as soon as the divisor allows it.
        Kick();
      } else {
        entry.reg = Register::UartThr;
        WriteThr(value, entry);
      }
      break;
    case UART_IER:
      if (dlab) {
        Update();
        divisor_ = uint16_t((divisor_ & 0x00FF) | (value << 8));
        entry.reg = Register::UartDlm;
        entry.detail = divisor_;
        Kick();
      } else {
        // Lets the queue drain up to now, since the test below asks whether it is empty at this
        // moment.
        Update();
        entry.reg = Register::UartIer;
        // Enabling the THR-empty interrupt while the holding register is empty raises it.
        if ((value & UART_IER_ETBEI) && !(ier_ & UART_IER_ETBEI) && queue_.empty()) thre_interrupt_ = true;
        // Disabling the interrupt also drops one that is already pending.
        if (!(value & UART_IER_ETBEI)) thre_interrupt_ = false;
        ier_ = value & 0x0F;
      }
      break;
    // A write at this offset goes to FCR, while a read at the same offset returns IIR.
    case UART_FCR:
      entry.reg = Register::UartFcr;
      WriteFcr(value, entry);
      break;
    case UART_LCR:
      Update();  // the character in flight finishes at the old format
      entry.reg = Register::UartLcr;
      lcr_ = value;
      break;
    case UART_MCR:
      entry.reg = Register::UartMcr;
      mcr_ = value & 0x1F;
      break;
    case UART_LSR: entry.reg = Register::UartLsr; break;  // factory test; ignored
    case UART_MSR: entry.reg = Register::UartMsr; break;  // read-only
    case UART_SCR:
      entry.reg = Register::UartScr;
      scr_ = value;
      break;
  }
}

std::string UartName(uint8_t unit, uint16_t base) { return (unit == 0 ? "primary " : "secondary ") + Hex(base, 3); }

std::string DescribeUart(const TraceEntry &e) {
  // The names left out at the end are null pointers, which Bits skips.
  static const char *const kIerNames[8] = {"ERBFI", "ETBEI", "ELSI", "EDSSI"};
  static const char *const kMcrNames[8] = {"DTR", "RTS", "OUT1", "OUT2", "LOOP"};
  static const char *const kLsrNames[8] = {"DR", "OE", "PE", "FE", "BI", "THRE", "TEMT", "RXFE"};
  const bool read = e.kind == TraceKind::IoRead;
  const uint8_t value = uint8_t(e.value);
  // Builds the part all registers share, such as "primary 0x3F8 LSR -> 0x60".
  auto reg = [&](const char *name) {
    return UartName(e.unit, uint16_t(e.index)) + " " + name + (read ? " -> " : " <- ") + Hex(value, 2);
  };
  switch (e.reg) {
    case Register::UartRbr: return reg("RBR") + " (no data)";
    case Register::UartThr: {
      std::string text = reg("THR") + Printable(value);
      if (e.flags & kTraceLost) text += e.detail ? " (FIFO full: lost)" : " (holding register full: lost)";
      return text;
    }
    case Register::UartDll: return reg("DLL") + " (divisor " + Hex(e.detail, 4) + ")";
    case Register::UartDlm: return reg("DLM") + (read ? "" : " (divisor " + Hex(e.detail, 4) + ")");
    case Register::UartIer:
      return reg("IER") + " (" + Bits(read ? value : value & 0x0F, kIerNames, "no interrupts") + ")";
    case Register::UartIir: {
      std::string fifo;
      switch (value & 0xC0) {
        case 0xC0: fifo = "FIFOs on"; break;
        case 0x80: fifo = "FIFO bits 10"; break;
        case 0x40: fifo = "FIFO bits 01"; break;
        default: fifo = "FIFOs off"; break;
      }
      return reg("IIR") + " (" + fifo + ", " + ((value & 0x0F) == 0x02 ? "THR empty interrupt" : "no interrupt") + ")";
    }
    case Register::UartFcr: {
      std::string text = reg("FCR");
      if (!(value & UART_FCR_FIFOE)) {
        text += " (FIFOs off)";
      } else {
        static const unsigned kTrigger[] = {1, 4, 8, 14};
        text += " (FIFOs on";
        if (value & UART_FCR_RFIFOR) text += ", reset RX";
        if (value & UART_FCR_XFIFOR) text += ", reset TX";
        // The top two bits pick one of four receive trigger levels: 0xC7 shifted right by 6 is 3,
        // which gives 14 bytes.
        text += ", RX trigger " + std::to_string(kTrigger[value >> 6]) + ")";
      }
      if (e.detail) text += " [" + std::to_string(e.detail) + " queued bytes discarded]";
      return text;
    }
    case Register::UartLcr: {
      if (read) return reg("LCR");
      std::string format;
      // 0x80 alone only opens the divisor latch, so no line format is shown; 0x83 shows the format
      // followed by DLAB=1.
      if ((value & 0x7F) == 0 && (value & UART_LCR_DLAB))
        format = "DLAB=1";
      else
        format =
            LineFormat(value) + ((value & UART_LCR_BREAK) ? " break" : "") + ((value & UART_LCR_DLAB) ? " DLAB=1" : "");
      return reg("LCR") + " (" + format + ")";
    }
    case Register::UartMcr: return reg("MCR") + " (" + Bits(value & 0x1F, kMcrNames, "outputs off") + ")";
    case Register::UartLsr:
      return reg("LSR") + (read ? " (" + Bits(value, kLsrNames, "transmitting") + ")" : " (factory test; ignored)");
    case Register::UartMsr: return reg("MSR") + (read ? "" : " (read-only; ignored)");
    case Register::UartScr: return reg("SCR");
    default: return UartName(e.unit, uint16_t(e.index));
  }
}

// ---- the board's two UARTs ----

UartPart::UartPart(Platform &platform, const Scenario &scenario) {
  const uint16_t bases[2] = {platform.uart_base(), kSecondaryBase}, stride = platform.uart_stride();
  for (int i = 0; i < 2; ++i) {
    uarts_.push_back(std::make_unique<Uart16550>(platform.machine(), uint8_t(i), bases[i], stride, scenario.uart[i]));
    // An absent UART leaves its ports undecoded: every register reads 0xFF. The ports
    // between two registers (stride 2 or 4) are nobody's.
    absent_.push_back(std::make_unique<UndecodedPorts>(Part::Uart, uint8_t(i), bases[i]));
    PortDevice *device =
        scenario.uart[i].absent ? static_cast<PortDevice *>(absent_.back().get()) : uarts_.back().get();
    // Each register is mapped as a single port: base 0x3F8 with stride 4 takes 0x3F8, 0x3FC and so
    // on up to 0x414.
    for (unsigned n = 0; n < 8; ++n) platform.machine().MapPorts(uint16_t(bases[i] + n * stride), 1, device);
  }
}

void UartPart::Report(std::ostream &out) const {
  for (const auto &u : uarts_) {
    out << "UART " << u->name() << ": ";
    if (u->absent()) {
      out << "absent (no device answers; registers read 0xFF)\n";
      continue;
    }
    if (u->divisor() == 0)
      out << "no bit rate (divisor 0)\n";
    else
      out << u->BitRate() << " bit/s (divisor " << u->divisor() << ")\n";
    std::vector<uint8_t> line = u->LineBytes();
    out << "  " << LineFormat(u->lcr()) << ((u->lcr() & UART_LCR_DLAB) ? ", DLAB=1" : "")
        << (u->fifos_enabled() ? ", FIFOs on" : ", FIFOs off") << ", IER " << Hex(u->ier(), 2) << ", MCR "
        << Hex(u->mcr(), 2) << "; " << line.size() << " bytes on the line";
    if (u->Lost()) out << ", " << u->Lost() << " lost to a full FIFO";
    if (u->Discarded()) out << ", " << u->Discarded() << " discarded by FIFO resets";
    out << "\n";
    if (u->lcr() & UART_LCR_BREAK) out << "  break condition set: the line is held spacing\n";
    // These bytes are missing from the line count above, so they are reported separately.
    if (!u->CanTransmit()) out << "  transmitter not running; " << u->Pending() << " bytes held\n";
    PrintLineText(out, line);
  }
}

// Prints the line's bytes as text, starting a new output line at each LF. The CR of a CR LF pair
// is dropped, while a CR on its own stays visible as an escape.
void PrintLineText(std::ostream &out, const std::vector<uint8_t> &line) {
  std::string text;
  for (size_t i = 0; i < line.size(); ++i) {
    uint8_t c = line[i];
    if (c == '\n') {
      out << "  | " << text << "\n";
      text.clear();
    } else if (c == '\r' && i + 1 < line.size() && line[i + 1] == '\n') {
      continue;
    } else {
      text += Escaped({c});
    }
  }
  // Text after the last LF still gets a line of its own.
  if (!text.empty()) out << "  | " << text << "\n";
}

// An absent UART has just the bare key, such as "uart1"; a present one has a dotted key for each
// fact, such as "uart0.bytes".
void UartPart::Observe(std::map<std::string, std::string> &out) const {
  for (int i = 0; i < 2; ++i) {
    const Uart16550 &u = *uarts_[i];
    std::string key = "uart" + std::to_string(i);
    if (u.absent()) {
      out[key] = "absent";
      continue;
    }
    out[key + ".bytes"] = Escaped(u.LineBytes());
    out[key + ".divisor"] = std::to_string(u.divisor());
    out[key + ".lcr"] = Hex(u.lcr(), 2);
    out[key + ".ier"] = Hex(u.ier(), 2);
    out[key + ".mcr"] = Hex(u.mcr(), 2);
    out[key + ".fifos"] = u.fifos_enabled() ? "on" : "off";
    out[key + ".lost"] = std::to_string(u.Lost());
    out[key + ".discarded"] = std::to_string(u.Discarded());
  }
}

std::unique_ptr<BoardPart> MakeUarts(Platform &platform, const Scenario &scenario) {
  return std::make_unique<UartPart>(platform, scenario);
}

}  // namespace vantrel::sim
