// The simulator's 16550 model on its own, without the module: character timing at the
// divisor, FIFO depth and the holding register, FIFO resets, forced FIFO bits and a
// stuck transmitter.
#include <gtest/gtest.h>

#include "Sim/Uart16550.h"

namespace vantrel::test {
namespace {

using sim::Uart16550;

struct ModelBench {
  sim::Machine machine;
  Uart16550 uart;
  explicit ModelBench(sim::UartSetup setup = {}) : uart(machine, 0, 0x3F8, 1, setup) {
    machine.MapPorts(0x3F8, 8, &uart);
  }
  void Set(uint16_t divisor, uint8_t fcr) {
    machine.Out(0x3FB, 1, 0x80);
    machine.Out(0x3F8, 1, divisor & 0xFF);
    machine.Out(0x3F9, 1, divisor >> 8);
    machine.Out(0x3FB, 1, 0x03);
    machine.Out(0x3FA, 1, fcr);
  }
  uint8_t Lsr() { return uint8_t(machine.In(0x3FD, 1)); }
};

TEST(UartModel, CharacterTakesTenBitTimesAtTheDivisor) {
  ModelBench b;
  b.Set(12, 0x01);  // 9600 bit/s: 1041.67 us per character
  EXPECT_EQ(b.uart.CharacterPs(), 1'041'666'666u);
  b.machine.Out(0x3F8, 1, 'A');
  const uint64_t start = b.machine.NowPs();  // A entered the shift register
  b.machine.Out(0x3F8, 1, 'B');
  EXPECT_EQ(b.Lsr(), 0x00) << "B waits in the FIFO while A shifts";
  while (b.Lsr() == 0x00) {
  }
  const uint64_t thre = b.machine.NowPs() - start;
  while (b.Lsr() == 0x20) {
  }
  const uint64_t temt = b.machine.NowPs() - start;
  // Each poll is one I/O access, so an edge is seen at most one access late.
  const uint64_t character = 1'041'666'666, poll = sim::Machine::kIoAccessPs;
  EXPECT_GE(thre, character);
  EXPECT_LE(thre, character + poll);
  EXPECT_GE(temt, 2 * character);
  EXPECT_LE(temt, 2 * character + poll);
  EXPECT_EQ(b.uart.LineBytes(), (std::vector<uint8_t>{'A', 'B'}));
}

TEST(UartModel, FifoDepthAndHoldingRegister) {
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFOs on" : "FIFOs off");
    ModelBench b;
    b.Set(1, fifo ? 0x01 : 0x00);
    EXPECT_EQ(b.machine.In(0x3FA, 1), fifo ? 0xC1u : 0x01u);
    // Written back to back: one character shifts, the rest queue, the overflow is lost.
    for (int i = 0; i < 20; ++i) b.machine.Out(0x3F8, 1, 'a' + i);
    const size_t held = fifo ? 1 + Uart16550::kFifoDepth : 2;
    EXPECT_EQ(b.uart.Pending(), held);
    EXPECT_EQ(b.uart.Lost(), 20 - held);
  }
}

TEST(UartModel, TransmitFifoResetDiscardsQueuedBytes) {
  ModelBench b;
  b.Set(1, 0x01);
  for (char c : std::string("xyz")) b.machine.Out(0x3F8, 1, uint8_t(c));
  b.machine.Out(0x3FA, 1, 0x07);
  EXPECT_EQ(b.uart.Discarded(), 2u);
  EXPECT_EQ(b.uart.LineBytes(), (std::vector<uint8_t>{'x'})) << "the shift register finishes its character";
  EXPECT_EQ(b.Lsr(), 0x20);
}

TEST(UartModel, ForcedFifoBitsAndStuckTransmitter) {
  sim::UartSetup setup;  // programmed 8N1 at divisor 1 by an earlier phase
  setup.preprogrammed = true;
  setup.lcr = 0x03;
  setup.divisor = 1;
  setup.iir_fifo_bits = 0x80;
  setup.stuck_transmitter = true;
  ModelBench b(setup);
  EXPECT_EQ(b.machine.In(0x3FA, 1), 0x81u);
  b.machine.Out(0x3F8, 1, 'q');
  b.machine.Advance(1'000'000'000'000ull);  // a second later
  EXPECT_EQ(b.Lsr(), 0x00);
  EXPECT_TRUE(b.uart.LineBytes().empty());
}

}  // namespace
}  // namespace vantrel::test
