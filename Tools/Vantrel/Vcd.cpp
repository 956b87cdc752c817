#include "Vcd.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include "TraceView.h"
#include "Hw/Uart16550.h"
#include "Sim/Uart16550.h"

namespace vantrel::cli {

namespace {

struct Change {
  uint64_t tick;
  size_t order;  // keeps changes at one tick in the order they were made
  char id;
  uint64_t value;
};

std::string Value(uint64_t value, char id) { return std::string(1, char('0' + (value & 1))) + id; }

// Parity bit for a character, or -1 when the format has none.
int ParityBit(uint8_t lcr, uint8_t data) {
  const int ones = __builtin_popcount(data);
  switch (UartLcrParity(lcr)) {
    case 'O': return ones % 2 == 0;  // odd: the bit makes the count odd
    case 'E': return ones % 2;
    case 'M': return 1;
    case 'S': return 0;
  }
  return -1;
}

}  // namespace

std::string VcdLineName(int uart, uint16_t base) {
  std::string hex = sim::Hex(base, 3).substr(2);
  for (char &c : hex) c = char(std::tolower(static_cast<unsigned char>(c)));
  return std::string(uart == 0 ? "primary_" : "secondary_") + hex + "_tx";
}

void WriteVcd(std::ostream &out, const sim::Platform &platform, const std::vector<sim::TraceEntry> &trace,
              uint64_t origin_ps) {
  struct Var {
    char id;
    std::string name;
  };
  // One-bit signals only, which every VCD reader takes: the transmit lines, then a
  // strobe per device (and for service calls) that is high during the first half of
  // each access, so that back-to-back accesses stay apart. The UARTs' signals are named
  // after their bases.
  const std::string primary = VcdLineName(0, platform.uart_base());
  const std::string secondary = VcdLineName(1, sim::UartPart::kSecondaryBase);
  const auto access = [](const std::string &line) { return line.substr(0, line.size() - 3) + "_access"; };
  const Var vars[] = {{'!', primary},           {'"', secondary},     {'#', "sio_access"},  {'$', access(primary)},
                      {'%', access(secondary)}, {'&', "cmos_access"}, {'\'', "pci_access"}, {'(', "timer_access"},
                      {')', "service_call"},    {'*', "cpu_event"},   {'+', "other_access"}};
  std::vector<Change> changes;
  auto tick = [&](uint64_t ps) { return (ps > origin_ps ? ps - origin_ps : 0) / kVcdTickPs; };
  auto add = [&](uint64_t t, char id, uint64_t value) { changes.push_back({t, changes.size(), id, value}); };
  uint64_t last_tick = 0;

  for (const auto &e : trace) {
    char id = 0;
    switch (GroupOf(e)) {
      case Group::Sio: id = '#'; break;
      case Group::Uart: id = e.unit == 0 ? '$' : '%'; break;
      case Group::Cmos: id = '&'; break;
      case Group::Pci: id = '\''; break;
      case Group::Timer: id = '('; break;
      case Group::Services: id = ')'; break;
      case Group::Cpu: id = '*'; break;
      case Group::Other: id = '+'; break;
    }
    for (uint32_t k = 0; k < e.count; ++k) {
      const uint64_t start = e.start_ps + k * e.EachPs();
      const uint64_t t0 = tick(start), t1 = t0 + std::max<uint64_t>(1, (tick(start + e.EachPs()) - t0) / 2);
      add(t0, id, 1);
      add(t1, id, 0);
      last_tick = std::max(last_tick, t1);
    }
  }

  // The transmit lines, edge by edge; the line idles high (mark).
  if (auto *uarts = platform.FindPart<sim::UartPart>(sim::UartPart::kPartName)) {
    for (int i = 0; i < 2; ++i) {
      const char id = vars[i].id;
      for (const auto &c : uarts->uart(i).LineSchedule()) {
        const unsigned word = UartLcrDataBits(c.lcr);
        const uint8_t data = uint8_t(c.byte & ((1u << word) - 1));
        std::vector<int> bits = {0};
        for (unsigned b = 0; b < word; ++b) bits.push_back((data >> b) & 1);
        if (int p = ParityBit(c.lcr, data); p >= 0) bits.push_back(p);
        // Bit k starts k bit times after the start bit: k x divisor / 115200 s.
        auto at = [&](uint64_t k) {
          return c.start_ps +
                 uint64_t((unsigned __int128)k * c.divisor * 1'000'000'000'000ull / sim::Uart16550::kClockRate);
        };
        for (size_t k = 0; k < bits.size(); ++k) add(tick(at(k)), id, uint64_t(bits[k]));
        add(tick(at(bits.size())), id, 1);  // stop bits
        const unsigned stop_halves = UartLcrStopHalfBits(c.lcr);
        last_tick = std::max(
            last_tick, tick(at(bits.size())) + (tick(at(bits.size() + 1)) - tick(at(bits.size()))) * stop_halves / 2);
      }
    }
  }

  std::stable_sort(changes.begin(), changes.end(), [](const Change &a, const Change &b) {
    return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
  });

  out << "$version vantrel boot $end\n$timescale 10 ns $end\n$scope module board $end\n";
  for (const auto &v : vars) out << "$var wire 1 " << v.id << " " << v.name << " $end\n";
  out << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (const auto &v : vars) out << Value(v.id == '!' || v.id == '"', v.id) << "\n";
  out << "$end\n";
  // At each tick only the last change of a signal counts.
  std::map<char, uint64_t> current;
  for (const auto &v : vars) current[v.id] = (v.id == '!' || v.id == '"') ? 1 : 0;
  for (size_t i = 0; i < changes.size();) {
    size_t j = i;
    std::map<char, const Change *> last;
    std::vector<char> order;
    for (; j < changes.size() && changes[j].tick == changes[i].tick; ++j) {
      if (!last.count(changes[j].id)) order.push_back(changes[j].id);
      last[changes[j].id] = &changes[j];
    }
    std::string block;
    for (char id : order) {
      const Change &c = *last[id];
      if (current[id] == c.value) continue;
      current[id] = c.value;
      block += Value(c.value, id) + "\n";
    }
    if (!block.empty()) out << "#" << changes[i].tick << "\n" << block;
    i = j;
  }
  // A closing time stamp, so the last stop bit has its length.
  out << "#" << last_tick + 1 << "\n";
}

}  // namespace vantrel::cli
