// A Value Change Dump of a run, for waveform viewers and logic-analyser decoders: each
// UART's transmit line as the serial waveform it carries (start bit, data bits least
// significant first, parity, stop bits, at the programmed rate), and the port, memory
// and service events as one strobe per device.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Machine.h"
#include "Platform.h"

namespace vantrel::cli {

// Time resolution of the dump: 10 ns, a tenth of the shortest event the machine charges.
constexpr uint64_t kVcdTickPs = 10'000;

// Name of a transmit line in the dump, by UART index and base ("primary_3f8_tx").
std::string VcdLineName(int uart, uint16_t base);

void WriteVcd(std::ostream &out, const sim::Platform &platform, const std::vector<sim::TraceEntry> &trace,
              uint64_t origin_ps);

}  // namespace vantrel::cli
