// The waveform dump's transmit line, edge by edge, for a format the module never uses
// (7 data bits, even parity, 2 stop bits), so parity and stop bits are checked too.
#include <gtest/gtest.h>

#include <sstream>

#include "TestSession.h"
#include "Vcd.h"

namespace vantrel::test {

using namespace vantrel::runner;
namespace {

TEST(Vcd, TransmitLineCarriesStartDataParityAndStopBitsAtTheRate) {
  TestSession session(sim::Scenario{}, EngineKind::Host);
  sim::Machine &m = session.platform().machine();
  const uint64_t origin = m.NowPs();
  m.Out(0x3FB, 1, 0x80);  // DLAB
  m.Out(0x3F8, 1, 0x02);  // divisor 2: 57600 bit/s
  m.Out(0x3F9, 1, 0x00);
  m.Out(0x3FB, 1, 0x1E);  // 7 bits, 2 stop bits, even parity
  const uint64_t sent = m.NowPs();
  m.Out(0x3F8, 1, 'A');  // 0x41: data 1000001 (LSB first), two ones: parity 0

  std::ostringstream out;
  cli::WriteVcd(out, session.platform(), m.Trace(), origin);
  // The primary's line is '!': collect (tick, level) after the initial values.
  std::istringstream in(out.str());
  std::string line;
  uint64_t tick = 0;
  bool dump = false, body = false;
  std::vector<std::pair<uint64_t, int>> edges;
  while (std::getline(in, line)) {
    if (line == "$dumpvars") dump = true;
    if (line == "$end" && dump) body = true;
    if (line.size() > 1 && line[0] == '#') tick = std::stoull(line.substr(1));
    if (body && line.size() == 2 && line[1] == '!') edges.push_back({tick, line[0] - '0'});
  }
  const uint64_t start = (sent + 1'000'000 - origin) / cli::kVcdTickPs;  // THR write done: shifting starts
  const double bit = 2 * 1e12 / 115200 / cli::kVcdTickPs;                // ticks per bit
  auto at = [&](int k) { return start + uint64_t(k * bit); };
  // start 0 | data 1 0 0 0 0 0 1 | parity 0 | stop 1 1
  const std::vector<std::pair<uint64_t, int>> want = {{at(0), 0}, {at(1), 1}, {at(2), 0},
                                                      {at(7), 1}, {at(8), 0}, {at(9), 1}};
  EXPECT_EQ(edges, want);
  // The closing time stamp leaves room for both stop bits.
  const size_t last = out.str().rfind('#');
  EXPECT_GE(std::stoull(out.str().substr(last + 1)), at(11));
}

}  // namespace
}  // namespace vantrel::test
