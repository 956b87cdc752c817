// The dual 16550 console: exact port sequences of SerialPortInitialize and
// SerialPortWrite for each starting state of the UARTs, the bounded status waits on a
// stuck transmitter, and the console after a full start.
#include "BothEngines.h"
#include "SessionHelpers.h"
#include "Sim/Uart16550.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vantrel::test {
namespace {

using sim::Scenario;
using sim::TraceEntry;
using sim::TraceKind;
using sim::Uart16550;

// The number of status reads one wait makes before it gives up. The stuck-transmitter tests
// compare with it exactly, one wait giving 50000 reads and two giving 100000, so it has to change
// together with the bound in the module.
constexpr uint64_t kPollLimit = 50000;

// Reads of a UART's line status register (unit 0 the primary, 1 the secondary) from `mark` on.
size_t LsrReads(Session &s, size_t mark, uint8_t unit) {
  // A run of equal reads can be held as one trace entry with a count, so the sum is taken over the
  // counts. Counting entries would make a wait of 50000 polls look like a single read.
  size_t n = 0;
  const auto &trace = s.platform().machine().Trace();
  for (size_t i = mark; i < trace.size(); ++i)
    if (IsLsrRead(trace[i]) && trace[i].unit == unit) n += trace[i].count;
  return n;
}

// Builds a line in the format of PortTrace: upper-case hex, the port without leading zeros and the
// value in at least two digits, so R(0x3FD, 0x60) gives "r 3FD 60". The value is not masked here,
// so callers cut it to a byte themselves, as Examine does with the divisor.
std::string R(unsigned port, unsigned value) {
  char buf[16];
  snprintf(buf, sizeof(buf), "r %X %02X", port, value);
  return buf;
}
// The write counterpart of R. W(0x3F8 + 3, 0x80) gives "w 3FB 80".
std::string W(unsigned port, unsigned value) {
  char buf[16];
  snprintf(buf, sizeof(buf), "w %X %02X", port, value);
  return buf;
}
// Taking b as a const Lines reference lets callers put a braced list on the right, as in out +=
// {"r 3FD 00+", "r 3FD 20+"}. Do not append a list to itself, since the insertion would read from
// the range it is moving.
Lines &operator+=(Lines &a, const Lines &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Super I/O probe with device 3 already active, then the CMOS rate byte.
Lines Prologue(uint8_t cmos) {
  // The read of 01 after selecting device 3 is what ConsoleBoard sets up, so this sequence fits
  // only scenarios built on it. The rate byte comes last: index 6F goes to port 70 and the byte is
  // read from 71, before either UART is touched.
  return {"w 4E 07", "w 4F 03", "w 4E 30", "r 4F 01", "w 4E 07",
          "w 4F 02", "w 4E 30", "r 4F 00", "w 70 6F", R(0x71, cmos)};
}
// Format test and divisor read of a UART whose LCR reads `lcr` and latch `divisor`.
Lines Examine(unsigned base, uint8_t lcr, uint16_t divisor) {
  // The divisor latch shares its two ports with other registers, so bit 7 of the LCR is raised
  // before the latch is read and dropped afterwards. For LCR 0x43 and divisor 12 the lines are two
  // reads of 43, a write of C3, the latch reads 00 and 0C, a read of C3 and a write of 43.
  return {R(base + 3, lcr),
          R(base + 3, lcr),
          W(base + 3, lcr | 0x80),
          R(base + 1, divisor >> 8),
          R(base + 0, divisor & 0xFF),
          R(base + 3, lcr | 0x80),
          W(base + 3, (lcr | 0x80) & 0x7F)};
}
// The same for a UART kept as it is: the second write-back clears the break bit too.
Lines Keep(unsigned base, uint8_t lcr, uint16_t divisor) {
  // Only the last line differs from Examine: the mask 0x3F drops bit 6 as well as bit 7, so both
  // 0x43 and 0xC3 end as 0x03. With LCR 0x03 or 0x83 the two helpers give the same lines, which is
  // why those cases use plain Examine.
  Lines out = Examine(base, lcr, divisor);
  out.back() = W(base + 3, lcr & 0x3F);
  return out;
}
Lines Program(unsigned base, uint16_t divisor, uint8_t lsr = 0x60) {
  // The order matters. The status read comes first so that a transmission under way can finish,
  // then LCR 0x80 opens the latch for the high and low divisor bytes, and LCR 0x03 closes it
  // again. Only after that does base + 1 mean the interrupt enable register, so the write of 00
  // there has to follow. The default 0x60 is an idle transmitter, which ends the wait after one
  // read.
  return {R(base + 5, lsr),  W(base + 3, 0x80), W(base + 1, divisor >> 8), W(base + 0, divisor & 0xFF),
          W(base + 3, 0x03), W(base + 2, 0x00), W(base + 2, 0x01),         W(base + 1, 0x00),
          W(base + 4, 0x00)};
}

// Starting state of a UART that was set up before the module runs. SerialPortInitialize should
// leave it alone if the low six bits of lcr are 0x03 and the divisor is the one the CMOS byte
// selects, and program it anew otherwise.
sim::UartSetup Programmed(uint8_t lcr, uint16_t divisor) {
  sim::UartSetup u;
  u.preprogrammed = true;
  u.lcr = lcr;
  u.divisor = divisor;
  return u;
}

// The common base of nearly all scenarios here. The UARTs keep their defaults, LCR 0x00 and latch
// 0, so unless a test replaces them SerialPortInitialize programs both in full.
Scenario ConsoleBoard() {
  Scenario s;
  s.sio_device3_active = 1;  // routed already: the probe stays short
  return s;
}

// ---- SerialPortInitialize ----

struct InitCase {
  // Used as the test's name suffix, so it has to be unique within the table and made of letters,
  // digits and underscores only.
  const char *name;
  uint8_t cmos;
  sim::UartSetup uart0, uart1;
  Lines expected;  // after the prologue
  // State of both UARTs after the call. It is checked besides the port trace because a correct
  // sequence of writes does not by itself show that the model took them in: with an absent UART
  // the writes are traced but these values stay 0.
  uint16_t divisor0, divisor1;
  uint8_t lcr0, lcr1;
};

// The instantiation adds the prefix "States/" to this suite's name. That keeps it apart from the
// plain TESTs called UartProgramming below, which use another fixture class and could not share a
// suite with it.
class UartProgramming : public ::testing::TestWithParam<InitCase> {};

TEST_P(UartProgramming, ExactPortSequence) {
  const InitCase &c = GetParam();
  Scenario scenario = ConsoleBoard();
  scenario.cmos[0x6F] = c.cmos;
  scenario.uart[0] = c.uart0;
  scenario.uart[1] = c.uart1;
  RunBothWays(scenario, [&](Session &s) {
    // The mark is taken right before the call, so trace entries left by the session's own setup do
    // not enter the comparison. From there on the whole sequence has to match, and one extra or
    // missing access fails the case.
    size_t mark = s.platform().machine().TraceSize();
    EXPECT_EQ(s.Call("SerialPortInitialize"), EFI_SUCCESS);
    Lines expected = Prologue(c.cmos);
    expected += c.expected;
    EXPECT_EQ(PortTrace(s, mark), expected);
    auto *uarts = Uarts(s);
    ASSERT_NE(uarts, nullptr);
    EXPECT_EQ(uarts->uart(0).divisor(), c.divisor0);
    EXPECT_EQ(uarts->uart(1).divisor(), c.divisor1);
    EXPECT_EQ(uarts->uart(0).lcr(), c.lcr0);
    EXPECT_EQ(uarts->uart(1).lcr(), c.lcr1);
  });
}

// A UART whose ports nobody answers. Its LCR reads 0xFF, and 0xFF & 0x3F is 0x3F, not 0x03, so the
// format test fails and programming follows. The status 0xFF includes both bits of 0x60, so the
// wait before it ends after one read.
sim::UartSetup Absent() {
  sim::UartSetup u;
  u.absent = true;
  return u;
}

// Bits 2..1 of the CMOS byte select the divisor: 00 gives 1, 01 gives 2, 10 gives 6 and 11 gives
// 12. So 0xF9 (1111 1001) selects 1 and 0x0C (0000 1100) selects 6. The primary is examined and,
// if needed, programmed completely before the secondary is touched, so the expected lists are
// joined in that order.
INSTANTIATE_TEST_SUITE_P(
    States, UartProgramming,
    ::testing::Values(
        // Fresh UARTs (LCR 0x00, latch 0) at each rate; only bits 2..1 of the CMOS byte count.
        InitCase{.name = "Cmos0xF9Is115200",
                 .cmos = 0xF9,
                 .uart0 = {},
                 .uart1 = {},
                 .expected = Concat(Concat(Examine(0x3F8, 0x00, 0), Program(0x3F8, 1)),
                                    Concat(Examine(0x2F8, 0x00, 0), Program(0x2F8, 1))),
                 .divisor0 = 1,
                 .divisor1 = 1,
                 .lcr0 = 0x03,
                 .lcr1 = 0x03},
        InitCase{.name = "Cmos0xFFIs9600",
                 .cmos = 0xFF,
                 .uart0 = {},
                 .uart1 = {},
                 .expected = Concat(Concat(Examine(0x3F8, 0x00, 0), Program(0x3F8, 12)),
                                    Concat(Examine(0x2F8, 0x00, 0), Program(0x2F8, 12))),
                 .divisor0 = 12,
                 .divisor1 = 12,
                 .lcr0 = 0x03,
                 .lcr1 = 0x03},
        InitCase{.name = "Cmos0x02Is57600",
                 .cmos = 0x02,
                 .uart0 = {},
                 .uart1 = {},
                 .expected = Concat(Concat(Examine(0x3F8, 0x00, 0), Program(0x3F8, 2)),
                                    Concat(Examine(0x2F8, 0x00, 0), Program(0x2F8, 2))),
                 .divisor0 = 2,
                 .divisor1 = 2,
                 .lcr0 = 0x03,
                 .lcr1 = 0x03},
        InitCase{.name = "Cmos0x0CIs19200",
                 .cmos = 0x0C,
                 .uart0 = {},
                 .uart1 = {},
                 .expected = Concat(Concat(Examine(0x3F8, 0x00, 0), Program(0x3F8, 6)),
                                    Concat(Examine(0x2F8, 0x00, 0), Program(0x2F8, 6))),
                 .divisor0 = 6,
                 .divisor1 = 6,
                 .lcr0 = 0x03,
                 .lcr1 = 0x03},
        // Right format and divisor: only the two LCR write-backs.
        InitCase{.name = "AlreadyRight",
                 .cmos = 0x00,
                 .uart0 = Programmed(0x03, 1),
                 .uart1 = Programmed(0x03, 1),
                 .expected = Concat(Examine(0x3F8, 0x03, 1), Examine(0x2F8, 0x03, 1)),
                 .divisor0 = 1,
                 .divisor1 = 1,
                 .lcr0 = 0x03,
                 .lcr1 = 0x03},
        // Bits 7 and 6 play no part in the test; a UART kept as it is leaves break
        // (bit 6), else nothing it sent could be read.
        InitCase{.name = "BreakBitMatchesAndIsCleared",
                 .cmos = 0x00,
                 .uart0 = Programmed(0x43, 1),
                 .uart1 = Programmed(0xC3, 1),
                 .expected = Concat(Keep(0x3F8, 0x43, 1), Keep(0x2F8, 0xC3, 1)),
                 .divisor0 = 1,
                 .divisor1 = 1,
                 .lcr0 = 0x03,
                 .lcr1 = 0x03},
        // Programmed anew, a UART in break gets its whole LCR rewritten.
        InitCase{.name = "BreakBitOtherDivisor",
                 .cmos = 0x00,
                 .uart0 = Programmed(0x43, 12),
                 .uart1 = Programmed(0x03, 1),
                 .expected = Concat(Concat(Examine(0x3F8, 0x43, 12), Program(0x3F8, 1)), Examine(0x2F8, 0x03, 1)),
                 .divisor0 = 1,
                 .divisor1 = 1,
                 .lcr0 = 0x03,
                 .lcr1 = 0x03},
        InitCase{.name = "DlabSetMatches",
                 .cmos = 0x06,
                 .uart0 = Programmed(0x03, 12),
                 .uart1 = Programmed(0x83, 12),
                 .expected = Concat(Examine(0x3F8, 0x03, 12), Examine(0x2F8, 0x83, 12)),
                 .divisor0 = 12,
                 .divisor1 = 12,
                 .lcr0 = 0x03,
                 .lcr1 = 0x03},
        // Right format, another divisor (the CMOS choice changed): programmed completely.
        InitCase{.name = "OtherDivisor",
                 .cmos = 0x00,
                 .uart0 = Programmed(0x03, 12),
                 .uart1 = Programmed(0x03, 1),
                 .expected = Concat(Concat(Examine(0x3F8, 0x03, 12), Program(0x3F8, 1)), Examine(0x2F8, 0x03, 1)),
                 .divisor0 = 1,
                 .divisor1 = 1,
                 .lcr0 = 0x03,
                 .lcr1 = 0x03},
        // The divisor's high byte counts: 257 has the low byte of 1, and is reprogrammed.
        InitCase{.name = "DivisorHighByteDiffers",
                 .cmos = 0x00,
                 .uart0 = Programmed(0x03, 257),
                 .uart1 = Programmed(0x03, 1),
                 .expected = Concat(Concat(Examine(0x3F8, 0x03, 257), Program(0x3F8, 1)), Examine(0x2F8, 0x03, 1)),
                 .divisor0 = 1,
                 .divisor1 = 1,
                 .lcr0 = 0x03,
                 .lcr1 = 0x03},
        // Right divisor, other format bits (8N2): programmed.
        InitCase{.name = "OtherFormat",
                 .cmos = 0x00,
                 .uart0 = Programmed(0x03, 1),
                 .uart1 = Programmed(0x07, 1),
                 .expected = Concat(Examine(0x3F8, 0x03, 1), Concat(Examine(0x2F8, 0x07, 1), Program(0x2F8, 1))),
                 .divisor0 = 1,
                 .divisor1 = 1,
                 .lcr0 = 0x03,
                 .lcr1 = 0x03},
        // Nothing at 0x2F8: everything reads 0xFF, so it is "programmed" and the wait passes.
        InitCase{.name = "SecondaryAbsent",
                 .cmos = 0x00,
                 .uart0 = Programmed(0x03, 1),
                 .uart1 = Absent(),
                 .expected = Concat(Examine(0x3F8, 0x03, 1),
                                    Lines{"r 2FB FF", "r 2FB FF", "w 2FB FF", "r 2F9 FF", "r 2F8 FF", "r 2FB FF",
                                          "w 2FB 7F", "r 2FD FF", "w 2FB 80", "w 2F9 00", "w 2F8 01", "w 2FB 03",
                                          "w 2FA 00", "w 2FA 01", "w 2F9 00", "w 2FC 00"}),
                 .divisor0 = 1,
                 .divisor1 = 0,
                 .lcr0 = 0x03,
                 .lcr1 = 0x00}),
    [](const ::testing::TestParamInfo<InitCase> &info) { return std::string(info.param.name); });

// This needs UARTs that start unprogrammed. One that is already right gets only its LCR written
// back, and the interrupt, modem and FIFO registers checked here would then keep whatever they
// held.
TEST(UartProgramming, ProgrammedUartIsPolledWithFifos) {
  RunBothWays(ConsoleBoard(), [](Session &s) {
    s.Call("SerialPortInitialize");
    auto *uarts = Uarts(s);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(uarts->uart(i).ier(), 0x00);
      EXPECT_EQ(uarts->uart(i).mcr(), 0x00);
      EXPECT_TRUE(uarts->uart(i).fifos_enabled());
    }
  });
}

// Checks the readable text of trace entries, not their order, which the table above pins down.
// Each text has to equal a whole entry, spacing included. The default CMOS byte selects divisor 1,
// hence the expected "divisor 0x0001".
TEST(UartProgramming, DecodedTrace) {
  RunBothWays(ConsoleBoard(), [](Session &s) {
    size_t mark = s.platform().machine().TraceSize();
    s.Call("SerialPortInitialize");
    std::vector<std::string> texts;
    const auto &trace = s.platform().machine().Trace();
    for (size_t i = mark; i < trace.size(); ++i) texts.push_back(trace[i].ToString());
    auto has = [&](const std::string &t) { return std::find(texts.begin(), texts.end(), t) != texts.end(); };
    EXPECT_TRUE(has("out8 0x03FB <- 0x80  primary 0x3F8 LCR <- 0x80 (DLAB=1)"));
    EXPECT_TRUE(has("in8  0x03FD -> 0x60  primary 0x3F8 LSR -> 0x60 (THRE TEMT)"));
    EXPECT_TRUE(has("out8 0x02F8 <- 0x01  secondary 0x2F8 DLL <- 0x01 (divisor 0x0001)"));
    EXPECT_TRUE(has("out8 0x02FA <- 0x01  secondary 0x2F8 FCR <- 0x01 (FIFOs on, RX trigger 1)"));
    EXPECT_TRUE(has("out8 0x03FB <- 0x03  primary 0x3F8 LCR <- 0x03 (8N1)"));
  });
}

// ---- SerialPortWrite ----

constexpr uint8_t kFirstByte = 0x30;  // the buffer holds '0', '1', '2', ...

// One chunk of bytes [from, to) onto idle UARTs, or after waiting for them to drain.
Lines Chunk(unsigned from, unsigned to, bool drain, uint8_t iir = 0xC1) {
  // Only the primary's FIFO status is read. While it drains, its LSR shows 00 with bytes still
  // queued, then 20 with only the last character being shifted out, then 60; the '+' marks a run
  // of equal reads whose length is left open. The secondary got its bytes in step with the
  // primary, so it has drained by then and one read is enough. Chunk(16, 17, true) ends with "w
  // 3F8 40" and "w 2F8 40".
  Lines out = {R(0x3FA, iir)};
  if (drain) out += {"r 3FD 00+", "r 3FD 20+"};
  out += {R(0x3FD, 0x60), R(0x2FD, 0x60)};
  for (unsigned i = from; i < to; ++i) out += {W(0x3F8, kFirstByte + i), W(0x2F8, kFirstByte + i)};
  return out;
}
// The mode byte is expected once, ahead of a write's port accesses, and not again for later
// chunks. A mode that changes in the middle of a write would therefore not be noticed until the
// next one.
std::string ModeRead(uint8_t mode) {
  char buf[32];
  snprintf(buf, sizeof(buf), "rm 800000FC %02X", mode);
  return buf;
}

struct WriteCase {
  const char *name;
  uint8_t mode;
  std::optional<uint8_t> iir_bits;  // forced on the primary
  // Zero asks for a flush: the write waits for both transmitters and sends nothing.
  uint64_t count;
  Lines expected;
  // Zero for a flush and also for a write stopped by the FIFO status, so the result alone does not
  // tell the two apart. The expected trace does.
  uint64_t result;
  size_t delivered;  // bytes each UART holds afterwards
};

class ConsoleOutput : public ::testing::TestWithParam<WriteCase> {};

// Both UARTs start at 8N1 and divisor 1, so SerialPortWrite can be called without
// SerialPortInitialize and the trace holds nothing but the write. An empty iir_bits leaves the
// normal FIFO status, which reads as C1.
Scenario WriteBoard(uint8_t mode, std::optional<uint8_t> iir_bits) {
  Scenario s = ConsoleBoard();
  s.uart[0] = Programmed(0x03, 1);
  s.uart[1] = Programmed(0x03, 1);
  s.uart[0].iir_fifo_bits = iir_bits;
  s.platform_mode = mode;
  return s;
}

// Returns the address to pass to the module, while the bytes are filled in through the host
// pointer to the same memory. Neighbouring bytes differ, so a lost, doubled or swapped one shows
// in the comparisons. For the largest size used, 64, the values run from 0x30 to 0x6F and do not
// wrap.
uint64_t Buffer(Session &s, size_t size) {
  uint64_t address = s.platform().AllocBoot(size);
  auto *bytes = static_cast<uint8_t *>(s.platform().Host(address, size));
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(kFirstByte + i);
  return address;
}

// The buffer always holds 64 bytes, more than the largest count of 40, so a write that ran past
// its count would send real pattern bytes and fail on both UARTs. The secondary has to match too,
// as it gets each byte right after the primary.
TEST_P(ConsoleOutput, ExactPortSequence) {
  const WriteCase &c = GetParam();
  RunBothWays(WriteBoard(c.mode, c.iir_bits), [&](Session &s) {
    uint64_t buffer = Buffer(s, 64);
    size_t mark = s.platform().machine().TraceSize();
    EXPECT_EQ(s.Call("SerialPortWrite", {buffer, c.count}), c.result);
    EXPECT_EQ(PortTrace(s, mark), c.expected);
    auto *uarts = Uarts(s);
    std::vector<uint8_t> sent;
    for (size_t i = 0; i < c.delivered; ++i) sent.push_back(uint8_t(kFirstByte + i));
    EXPECT_EQ(uarts->uart(0).LineBytes(), sent);
    EXPECT_EQ(uarts->uart(1).LineBytes(), sent);
  });
}

// Joins the parts in order. A single line has to stand in its own braces, as in {ModeRead(0)}, to
// become a part.
Lines Seq(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto &p : parts) out += p;
  return out;
}

// A write is split into chunks of at most 16 bytes, so 40 bytes go out as 16, 16 and 8. The forced
// bits are the top two of the FIFO status read, and the low bits stay 01: 0x80 reads as 81 and
// 0x00 as 01. A stopped write ends at that read, before the status wait and before any data byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleOutput,
    ::testing::Values(
        WriteCase{.name = "Flush",
                  .mode = 0,
                  .iir_bits = {},
                  .count = 0,
                  .expected = {ModeRead(0), "r 3FD 60", "r 2FD 60"},
                  .result = 0,
                  .delivered = 0},
        WriteCase{.name = "OneByte",
                  .mode = 0,
                  .iir_bits = {},
                  .count = 1,
                  .expected = Seq({{ModeRead(0)}, Chunk(0, 1, false)}),
                  .result = 1,
                  .delivered = 1},
        WriteCase{.name = "SixteenBytes",
                  .mode = 0,
                  .iir_bits = {},
                  .count = 16,
                  .expected = Seq({{ModeRead(0)}, Chunk(0, 16, false)}),
                  .result = 16,
                  .delivered = 16},
        WriteCase{.name = "SeventeenBytes",
                  .mode = 0,
                  .iir_bits = {},
                  .count = 17,
                  .expected = Seq({{ModeRead(0)}, Chunk(0, 16, false), Chunk(16, 17, true)}),
                  .result = 17,
                  .delivered = 17},
        WriteCase{.name = "FortyBytes",
                  .mode = 0,
                  .iir_bits = {},
                  .count = 40,
                  .expected = Seq({{ModeRead(0)}, Chunk(0, 16, false), Chunk(16, 32, true), Chunk(32, 40, true)}),
                  .result = 40,
                  .delivered = 40},
        // FIFO status 10 stops a write only in mode 4; the secondary's IIR is never read.
        WriteCase{.name = "Iir10Mode0Proceeds",
                  .mode = 0,
                  .iir_bits = 0x80,
                  .count = 3,
                  .expected = Seq({{ModeRead(0)}, Chunk(0, 3, false, 0x81)}),
                  .result = 3,
                  .delivered = 3},
        // Mode 4 waits for the primary to be idle before it resets its FIFOs.
        WriteCase{.name = "Iir10Mode4Stops",
                  .mode = 4,
                  .iir_bits = 0x80,
                  .count = 3,
                  .expected = {ModeRead(4), "r 3FD 60", "w 3FA 07", "r 3FA 81"},
                  .result = 0,
                  .delivered = 0},
        WriteCase{.name = "Iir11Mode4Proceeds",
                  .mode = 4,
                  .iir_bits = {},
                  .count = 17,
                  .expected = Seq({{ModeRead(4), "r 3FD 60", "w 3FA 07"}, Chunk(0, 16, false), Chunk(16, 17, true)}),
                  .result = 17,
                  .delivered = 17},
        WriteCase{.name = "Iir00Stops",
                  .mode = 0,
                  .iir_bits = 0x00,
                  .count = 3,
                  .expected = {ModeRead(0), "r 3FA 01"},
                  .result = 0,
                  .delivered = 0},
        // Only the value 4 is mode 4: no reset, and FIFO status 10 lets the write go on.
        WriteCase{.name = "Mode5IsNormal",
                  .mode = 5,
                  .iir_bits = 0x80,
                  .count = 3,
                  .expected = Seq({{ModeRead(5)}, Chunk(0, 3, false, 0x81)}),
                  .result = 3,
                  .delivered = 3},
        WriteCase{.name = "Mode0x0CIsNormal",
                  .mode = 0x0C,
                  .iir_bits = 0x80,
                  .count = 3,
                  .expected = Seq({{ModeRead(0x0C)}, Chunk(0, 3, false, 0x81)}),
                  .result = 3,
                  .delivered = 3},
        WriteCase{.name = "Mode0xFFIsNormal",
                  .mode = 0xFF,
                  .iir_bits = 0x80,
                  .count = 3,
                  .expected = Seq({{ModeRead(0xFF)}, Chunk(0, 3, false, 0x81)}),
                  .result = 3,
                  .delivered = 3},
        // A flush in mode 4 resets nothing.
        WriteCase{.name = "FlushMode4",
                  .mode = 4,
                  .iir_bits = {},
                  .count = 0,
                  .expected = {ModeRead(4), "r 3FD 60", "r 2FD 60"},
                  .result = 0,
                  .delivered = 0}),
    [](const ::testing::TestParamInfo<WriteCase> &info) { return std::string(info.param.name); });

// Every message length up to three full chunks, in both modes: a FIFO-status read and
// a transmitter wait before each chunk (in mode 4 too, after the one reset), then the
// chunk's bytes in lock-step.
TEST(ConsoleOutput, ChunkShapeAtEveryLengthUpTo48) {
  // One session serves all 48 lengths of a mode, so each length also runs in the state its
  // predecessors left behind. Asserts are used inside the loop because one failed write would make
  // every later comparison meaningless.
  for (uint8_t mode : {0, 4}) {
    RunBothWays(WriteBoard(mode, {}), [&](Session &s) {
      const uint64_t buffer = Buffer(s, 64);
      for (unsigned n = 1; n <= 48; ++n) {
        SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(n) + " bytes");
        // Each write starts on idle UARTs: the previous one is flushed first.
        ASSERT_EQ(s.Call("SerialPortWrite", {buffer, 0}), 0u);
        const size_t mark = s.platform().machine().TraceSize();
        ASSERT_EQ(s.Call("SerialPortWrite", {buffer, n}), n);
        Lines expected = {ModeRead(mode)};
        if (mode == 4) expected += {"r 3FD 60", "w 3FA 07"};
        // For n = 17 this gives Chunk(0, 16, false) and Chunk(16, 17, true). The first chunk finds
        // idle UARTs because of the flush, and each later one has to wait for the 16 bytes before
        // it.
        for (unsigned from = 0; from < n; from += 16) expected += Chunk(from, std::min(from + 16, n), from != 0);
        EXPECT_EQ(PortTrace(s, mark), expected);
      }
    });
  }
}

// One UART absent or stuck: the other still gets every byte, each byte written to the
// primary then to the secondary, at every chunk boundary.
TEST(ConsoleOutput, OneUartAbsentOrStuckTheOtherGetsEverything) {
  // A unit is either stuck or absent, never both. A stuck one makes each wait run to its bound,
  // while an absent one reads 0xFF and passes at once, so the two cases reach the data writes by
  // different routes.
  struct Broken {
    const char *what;
    int unit;
    bool stuck;
  };
  for (const Broken b : {Broken{"primary absent", 0, false}, Broken{"secondary absent", 1, false},
                         Broken{"primary stuck", 0, true}, Broken{"secondary stuck", 1, true}}) {
    // One byte, exactly one, two and three full chunks, and 33 for a third chunk holding a single
    // byte.
    for (unsigned n : {1u, 16u, 32u, 33u, 48u}) {
      SCOPED_TRACE(std::string(b.what) + ", " + std::to_string(n) + " bytes");
      Scenario scenario = WriteBoard(0, {});
      if (b.stuck)
        scenario.uart[b.unit].stuck_transmitter = true;
      else
        scenario.uart[b.unit] = Absent();
      RunBothWays(scenario, [&](Session &s) {
        const uint64_t buffer = Buffer(s, 64);
        const size_t mark = s.platform().machine().TraceSize();
        // The full count is returned although one UART took nothing or not everything: the result
        // does not report a broken UART.
        EXPECT_EQ(s.Call("SerialPortWrite", {buffer, n}), n);
        Lines thr;
        // Only the data writes are kept, since the status reads between them differ from case to
        // case. Ports 3F8 and 2F8 also carry the low divisor byte while the latch is open, but
        // nothing here programs a UART, so each such write is a character.
        for (const std::string &line : PortTrace(s, mark))
          if (line.rfind("w 3F8 ", 0) == 0 || line.rfind("w 2F8 ", 0) == 0) thr.push_back(line);
        Lines lock_step;
        for (unsigned i = 0; i < n; ++i) lock_step += {W(0x3F8, kFirstByte + i), W(0x2F8, kFirstByte + i)};
        EXPECT_EQ(thr, lock_step);
        std::vector<uint8_t> all;
        for (unsigned i = 0; i < n; ++i) all.push_back(uint8_t(kFirstByte + i));
        EXPECT_EQ(Uarts(s)->uart(1 - b.unit).LineBytes(), all);
      });
    }
  }
}

// At 9600 bit/s a 16-byte write is still on the line when the next one starts: its
// first chunk waits for both transmitters, and nothing of either write is lost.
TEST(ConsoleOutput, SlowLineSecondWriteWaitsForTheFirstToDrain) {
  Scenario scenario = ConsoleBoard();
  scenario.uart[0] = Programmed(0x03, 12);
  scenario.uart[1] = Programmed(0x03, 12);
  RunBothWays(scenario, [](Session &s) {
    const uint64_t buffer = Buffer(s, 64);
    EXPECT_EQ(s.Call("SerialPortWrite", {buffer, 16}), 16u);
    const size_t mark = s.platform().machine().TraceSize();
    const uint64_t start = s.platform().machine().NowPs();
    // The same 16 bytes again, with no flush in between. Unlike in the table, the first chunk is
    // therefore expected with a drain. The limit checked below is a little under the full 16.7 ms
    // because part of the first write is already on the line when the clock is read. Times are in
    // picoseconds.
    EXPECT_EQ(s.Call("SerialPortWrite", {buffer, 16}), 16u);
    EXPECT_EQ(PortTrace(s, mark), Seq({{ModeRead(0)}, Chunk(0, 16, true)}));
    // 16 characters of 10 bits at 9600 bit/s: 16.7 ms on the line before the second.
    EXPECT_GT(s.platform().machine().NowPs() - start, 16'000'000'000ull);
    std::vector<uint8_t> twice;
    for (int round = 0; round < 2; ++round)
      for (int i = 0; i < 16; ++i) twice.push_back(uint8_t(kFirstByte + i));
    for (int u = 0; u < 2; ++u) {
      EXPECT_EQ(Uarts(s)->uart(u).LineBytes(), twice);
      EXPECT_EQ(Uarts(s)->uart(u).Lost(), 0u);
    }
  });
}

TEST(ConsoleOutput, NullPointerTouchesNothing) {
  // Mode 4 and a count of 17 are chosen because they would cause the most accesses: a mode read, a
  // reset and two chunks. The trace has to be empty, so even the mode byte is not read before the
  // pointer is tested.
  RunBothWays(WriteBoard(4, {}), [](Session &s) {
    size_t mark = s.platform().machine().TraceSize();
    EXPECT_EQ(s.Call("SerialPortWrite", {0, 17}), 0u);
    EXPECT_EQ(PortTrace(s, mark), Lines{});
  });
}

// The FIFO status is tested before every chunk, not only the first: 00 stops a write
// in any mode, 10 in mode 4.
TEST(ConsoleOutput, FifoStatusBeforeSecondChunkStopsAfterFirst) {
  struct StopCase {
    // The mode of the write and the FIFO status bits that stop it. They come in pairs: 0x80 would
    // not stop a write in mode 0.
    uint8_t mode, bits;
    Lines start, stop;
  };
  for (const StopCase &c :
       {StopCase{.mode = 0, .bits = 0x00, .start = {ModeRead(0)}, .stop = {"r 3FA 01"}},
        StopCase{.mode = 4, .bits = 0x80, .start = {ModeRead(4), "r 3FD 60", "w 3FA 07"}, .stop = {"r 3FA 81"}}}) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    RunBothWays(WriteBoard(c.mode, {}), [&](Session &s) {
      uint64_t buffer = Buffer(s, 64);
      auto *uarts = Uarts(s);
      // The primary's FIFO bits change once the 16th byte reaches it.
      int thr_writes = 0;
      // Counting the primary's data writes places the change between the two chunks: the first
      // status read still gives C1, the second gives the forced value. The observer refers to
      // local variables of this lambda, so it may only see writes made before the lambda ends.
      s.platform().machine().AddObserver([&](const TraceEntry &e) {
        if (e.IsTransmit() && e.unit == 0 && ++thr_writes == 16) uarts->uart(0).ForceFifoBits(c.bits);
      });
      size_t mark = s.platform().machine().TraceSize();
      // The result is 0 although 16 bytes have gone out on both UARTs. A stopped write does not
      // report how far it came, so a caller that repeats it would send the first chunk twice.
      EXPECT_EQ(s.Call("SerialPortWrite", {buffer, 40}), 0u);
      EXPECT_EQ(PortTrace(s, mark), Seq({c.start, Chunk(0, 16, false), c.stop}));
      EXPECT_EQ(uarts->uart(0).LineBytes().size(), 16u);
      EXPECT_EQ(uarts->uart(1).LineBytes(), uarts->uart(0).LineBytes());
    });
  }
}

// Mode 4 resets the primary's FIFOs at the start of each write, once the primary is
// idle (LSR 0x60): what the previous write left queued still reaches the line.
TEST(ConsoleOutput, Mode4ResetWaitsUntilThePrimaryIsIdle) {
  RunBothWays(WriteBoard(4, {}), [](Session &s) {
    uint64_t buffer = Buffer(s, 64);
    // Leaves 16 bytes queued in both UARTs on purpose. A reset issued at once would throw away the
    // primary's part, and the checks for zero discarded bytes and for both rounds on the line
    // would fail.
    EXPECT_EQ(s.Call("SerialPortWrite", {buffer, 16}), 16u);
    size_t mark = s.platform().machine().TraceSize();
    EXPECT_EQ(s.Call("SerialPortWrite", {buffer, 16}), 16u);
    // The drain comes before the reset, so the chunk after it finds the primary idle and needs no
    // drain of its own.
    EXPECT_EQ(PortTrace(s, mark),
              Seq({{ModeRead(4), "r 3FD 00+", "r 3FD 20+", "r 3FD 60", "w 3FA 07"}, Chunk(0, 16, false)}));
    auto *uarts = Uarts(s);
    std::vector<uint8_t> twice;
    for (int round = 0; round < 2; ++round)
      for (int i = 0; i < 16; ++i) twice.push_back(uint8_t(kFirstByte + i));
    for (int u = 0; u < 2; ++u) {
      EXPECT_EQ(uarts->uart(u).Discarded(), 0u);
      EXPECT_EQ(uarts->uart(u).LineBytes(), twice);
    }
  });
}

// The wait before the reset has the bound of every other status wait.
TEST(ConsoleOutput, Mode4WaitOnAStuckPrimaryIsBounded) {
  Scenario scenario = WriteBoard(4, {});
  scenario.uart[0].stuck_transmitter = true;
  RunBothWays(scenario, [](Session &s) {
    uint64_t buffer = Buffer(s, 64);
    size_t mark = s.platform().machine().TraceSize();
    // The bound only ends the wait. The reset and the byte follow even though the primary never
    // became idle, and the write still returns 1.
    EXPECT_EQ(s.Call("SerialPortWrite", {buffer, 1}), 1u);
    const Lines trace = PortTrace(s, mark);
    ASSERT_GE(trace.size(), 3u);
    EXPECT_EQ(trace[1], "r 3FD 00+");
    // Index 0 is the mode read, and all 50000 polls of the first wait are folded into the one line
    // at index 1, so the reset stands at index 2.
    EXPECT_EQ(trace[2], "w 3FA 07");
    // One wait before the reset, one before the chunk.
    EXPECT_EQ(LsrReads(s, mark, 0), 2 * kPollLimit);
    // The secondary still prints its byte: 0x30 is the character '0'.
    EXPECT_EQ(Console(s, 1), "0");
  });
}

// ---- status waits ----

// LSR of the primary from a script: the given values, then `last` for ever.
class ScriptedLsr : public sim::PortDevice {
 public:
  // Starts a new script from its first value. It has to be called before each step, because reads
  // use the values up and the device outlives the sessions.
  void Reset(std::vector<uint8_t> values, uint8_t last) {
    values_ = std::move(values);
    last_ = last;
    next_ = 0;
  }
  // Part and register have to be filled in here, because this device stands in place of the UART
  // and LsrReads counts only entries marked as line status reads. Each read takes one scripted
  // value, so the number of reads shows which value ended a wait.
  uint32_t PortRead(uint16_t, uint8_t, TraceEntry &entry) override {
    entry.part = sim::Part::Uart;
    entry.reg = sim::Register::UartLsr;
    return next_ < values_.size() ? values_[next_++] : last_;
  }
  // Writes change nothing and are only labelled for the trace.
  void PortWrite(uint16_t, uint8_t, uint32_t, TraceEntry &entry) override { entry.part = sim::Part::Uart; }

 private:
  std::vector<uint8_t> values_;
  uint8_t last_ = 0x60;
  size_t next_ = 0;
};

// The waits before programming and for a flush want both THRE and TEMT (0x60): a LSR
// that shows TEMT without THRE keeps them polling. The wait before a chunk wants TEMT.
TEST(StatusWaits, ProgrammingAndFlushWantThreAndTemt) {
  // Declared outside the lambda because the machine keeps only a pointer to it, and both engine
  // runs use the same object.
  ScriptedLsr lsr;
  RunBothWays(ConsoleBoard(), [&](Session &s) {
    // Only port 3FD is replaced. The primary's other registers stay with the simulated UART, so
    // programming and data writes work as usual.
    s.platform().machine().MapPorts(0x3FD, 1, &lsr);
    // Three reads of 40, then 60, give four reads. A wait content with TEMT alone would stop after
    // the first.
    lsr.Reset({0x40, 0x40, 0x40}, 0x60);
    size_t mark = s.platform().machine().TraceSize();
    ASSERT_EQ(s.Call("SerialPortInitialize"), EFI_SUCCESS);
    EXPECT_EQ(LsrReads(s, mark, 0), 4u) << "programming";
    const Lines trace = PortTrace(s, mark);
    auto wait = std::find(trace.begin(), trace.end(), "r 3FD 40+");
    ASSERT_LT(wait + 2, trace.end());
    EXPECT_EQ(*(wait + 1), "r 3FD 60");
    EXPECT_EQ(*(wait + 2), "w 3FB 80") << "programming starts once both bits are set";

    // Each bit appears alone before both appear together, so a wait that accepted either one would
    // end after one read instead of four.
    lsr.Reset({0x40, 0x20, 0x40}, 0x60);
    uint64_t buffer = Buffer(s, 1);
    mark = s.platform().machine().TraceSize();
    EXPECT_EQ(s.Call("SerialPortWrite", {buffer, 0}), 0u);
    EXPECT_EQ(LsrReads(s, mark, 0), 4u) << "flush";

    // Now 60 never comes. THRE alone is refused twice and TEMT alone ends the wait at the third
    // read; a wait for both bits would poll on to its bound.
    lsr.Reset({0x20, 0x20}, 0x40);
    mark = s.platform().machine().TraceSize();
    EXPECT_EQ(s.Call("SerialPortWrite", {buffer, 1}), 1u);
    EXPECT_EQ(LsrReads(s, mark, 0), 3u) << "chunk: TEMT alone ends the wait";
  });
}

// ---- a transmitter that never empties ----

struct StuckCase {
  const char *name;
  int stuck;  // which UART
};

class StuckTransmitter : public ::testing::TestWithParam<StuckCase> {};

TEST_P(StuckTransmitter, WaitsEndAtTheBoundAndTheOtherUartGetsEverything) {
  // The two numbers serve as indexes of the UARTs and, narrowed to a byte, as the unit numbers in
  // trace entries.
  const int stuck = GetParam().stuck, other = 1 - stuck;
  const uint8_t stuck_lsr = uint8_t(stuck), other_lsr = uint8_t(other);
  Scenario scenario = ConsoleBoard();
  scenario.uart[stuck].stuck_transmitter = true;
  RunBothWays(scenario, [&](Session &s) {
    sim::Machine &m = s.platform().machine();
    auto *uarts = Uarts(s);
    uint64_t buffer = Buffer(s, 64);

    size_t mark = m.TraceSize();
    uint64_t start = m.NowPs();
    EXPECT_EQ(s.Call("SerialPortInitialize"), EFI_SUCCESS);
    const size_t init_polls = LsrReads(s, mark, stuck_lsr);
    // The stuck transmitter reads as busy before anything has been sent, so even the first wait
    // runs to its bound. The programming that follows is complete, as the divisor of 1 shows.
    EXPECT_EQ(init_polls, kPollLimit) << "the programming wait gives up after the bound";
    EXPECT_EQ(LsrReads(s, mark, other_lsr), 1u);
    EXPECT_EQ(uarts->uart(stuck).divisor(), 1) << "programming goes on after the wait";
    const double init_ms = double(m.NowPs() - start) / 1e9;

    mark = m.TraceSize();
    start = m.NowPs();
    // Seventeen bytes are the shortest write with two chunks, and one more than the FIFO holds.
    // The stuck UART keeps the first 16 and loses the last, which the checks for pending and lost
    // bytes below confirm.
    EXPECT_EQ(s.Call("SerialPortWrite", {buffer, 17}), 17u);
    const size_t write_polls = LsrReads(s, mark, stuck_lsr);
    EXPECT_EQ(write_polls, 2 * kPollLimit) << "one bounded wait per chunk";
    // The other UART waits only for its own transmitter: once per chunk when the stuck
    // one comes second, plus the real drain of the first chunk when it comes first.
    if (stuck == 0)
      EXPECT_EQ(LsrReads(s, mark, other_lsr), 2u);
    else
      EXPECT_LT(LsrReads(s, mark, other_lsr), kPollLimit);
    const double write_ms = double(m.NowPs() - start) / 1e9;

    mark = m.TraceSize();
    EXPECT_EQ(s.Call("SerialPortWrite", {buffer, 0}), 0u);
    // A flush waits once for each UART, so the stuck one costs one bound here, not two as in the
    // write before it.
    EXPECT_EQ(LsrReads(s, mark, stuck_lsr), kPollLimit);

    std::vector<uint8_t> all;
    for (int i = 0; i < 17; ++i) all.push_back(uint8_t(kFirstByte + i));
    EXPECT_EQ(uarts->uart(other).LineBytes(), all);
    EXPECT_TRUE(uarts->uart(stuck).LineBytes().empty());
    EXPECT_EQ(uarts->uart(stuck).Pending(), Uart16550::kFifoDepth);
    EXPECT_EQ(uarts->uart(stuck).Lost(), 1u);
    // Printed for information only. The poll counts were checked above, and the virtual times are
    // not checked at all.
    std::cout << "[ figures  ] " << EngineName(s.kind()) << ", UART" << stuck << " stuck: SerialPortInitialize "
              << init_polls << " polls (" << init_ms << " ms virtual), SerialPortWrite of 17 bytes " << write_polls
              << " polls (" << write_ms << " ms virtual)\n";
  });
}

INSTANTIATE_TEST_SUITE_P(Uarts, StuckTransmitter, ::testing::Values(StuckCase{"Primary", 0}, StuckCase{"Secondary", 1}),
                         [](const ::testing::TestParamInfo<StuckCase> &info) { return std::string(info.param.name); });

// ---- the console after the module's start ----

struct StartCase {
  const char *name;
  uint8_t platform_mode;
  uint8_t cmos;
  uint16_t divisor;
  // One complete line of the UART report, newline included. It names a single UART, so the divisor
  // and LCR of both are checked separately in the test.
  const char *report;
};

class AfterStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(AfterStart, BothUartsCarryTheSameBytesAtTheCmosRate) {
  const StartCase &c = GetParam();
  // A default scenario instead of ConsoleBoard: here the whole start runs, and only its outcome is
  // checked, not the exact port sequence.
  Scenario scenario;
  scenario.cmos[0x6F] = c.cmos;
  scenario.platform_mode = c.platform_mode;
  RunBothWays(scenario, [&](Session &s) {
    EXPECT_EQ(s.Boot(), EFI_SUCCESS);
    auto *uarts = Uarts(s);
    const Uart16550 &primary = uarts->uart(0), &secondary = uarts->uart(1);
    std::vector<uint8_t> line = primary.LineBytes();
    // The two lines are compared byte for byte, so searching the text of one of them covers both.
    // The expected message ends in "\r\n" because the print library turns the line feed of its
    // format into that pair.
    EXPECT_EQ(secondary.LineBytes(), line);
    std::string text(line.begin(), line.end());
    EXPECT_NE(text.find("[VANTREL] VantrelEntryPoint END (Success)\r\n"), std::string::npos) << text;
    // The four counts cannot be negative, so a sum of zero shows that each of them is zero.
    EXPECT_EQ(primary.Lost() + secondary.Lost() + primary.Discarded() + secondary.Discarded(), 0u);
    for (const Uart16550 *u : {&primary, &secondary}) {
      EXPECT_EQ(u->divisor(), c.divisor) << u->name();
      EXPECT_EQ(u->lcr(), 0x03) << u->name();
    }
    std::ostringstream report;
    uarts->Report(report);
    EXPECT_NE(report.str().find(c.report), std::string::npos) << report.str();
  });
}

// The mode 4 rows use other CMOS bytes for the same rates: 0x04 has bits 2..1 equal to 10, as 0x0C
// has, and 0x06 has 11, as 0xFF has. The slow rates matter most in mode 4, since there a FIFO
// reset has the most queued bytes to lose.
INSTANTIATE_TEST_SUITE_P(Rates, AfterStart,
                         ::testing::Values(StartCase{.name = "Rate115200",
                                                     .platform_mode = 0,
                                                     .cmos = 0x00,
                                                     .divisor = 1,
                                                     .report = "UART primary 0x3F8: 115200 bit/s (divisor 1)\n"},
                                           StartCase{.name = "Rate57600",
                                                     .platform_mode = 0,
                                                     .cmos = 0x02,
                                                     .divisor = 2,
                                                     .report = "UART secondary 0x2F8: 57600 bit/s (divisor 2)\n"},
                                           StartCase{.name = "Rate19200",
                                                     .platform_mode = 0,
                                                     .cmos = 0x0C,
                                                     .divisor = 6,
                                                     .report = "UART primary 0x3F8: 19200 bit/s (divisor 6)\n"},
                                           StartCase{.name = "Rate9600",
                                                     .platform_mode = 0,
                                                     .cmos = 0xFF,
                                                     .divisor = 12,
                                                     .report = "UART secondary 0x2F8: 9600 bit/s (divisor 12)\n"},
                                           // Mode 4 resets the primary's FIFOs before each line: nothing is lost.
                                           StartCase{.name = "Mode4Rate115200",
                                                     .platform_mode = 4,
                                                     .cmos = 0x00,
                                                     .divisor = 1,
                                                     .report = "UART primary 0x3F8: 115200 bit/s (divisor 1)\n"},
                                           StartCase{.name = "Mode4Rate57600",
                                                     .platform_mode = 4,
                                                     .cmos = 0x02,
                                                     .divisor = 2,
                                                     .report = "UART primary 0x3F8: 57600 bit/s (divisor 2)\n"},
                                           StartCase{.name = "Mode4Rate19200",
                                                     .platform_mode = 4,
                                                     .cmos = 0x04,
                                                     .divisor = 6,
                                                     .report = "UART primary 0x3F8: 19200 bit/s (divisor 6)\n"},
                                           StartCase{.name = "Mode4Rate9600",
                                                     .platform_mode = 4,
                                                     .cmos = 0x06,
                                                     .divisor = 12,
                                                     .report = "UART primary 0x3F8: 9600 bit/s (divisor 12)\n"}),
                         [](const ::testing::TestParamInfo<StartCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::test
