#include "Vcd.h"

#include <algorithm>
#include <map>
#include <string>

#include "Uart16550.h"

namespace vantrel::front {

namespace {

struct Change {
  uint64_t tick;
  size_t order;     // keeps changes at one tick in the order they were made
  char id;
  uint64_t value;
  unsigned width;   // 1 for a wire, else a vector
};

std::string Value(uint64_t value, unsigned width, char id) {
  if (width == 1) return std::string(1, char('0' + (value & 1))) + id;
  std::string bits;
  for (int b = int(width) - 1; b >= 0; --b) bits += char('0' + ((value >> b) & 1));
  const size_t first = bits.find('1');
  return "b" + (first == std::string::npos ? "0" : bits.substr(first)) + " " + id;
}

// Parity bit for a character: odd, even, mark or space from LCR bits 5..3.
int ParityBit(uint8_t lcr, uint8_t data) {
  const int ones = __builtin_popcount(data);
  switch ((lcr >> 3) & 7) {
    case 1: return ones % 2 == 0;  // odd: the bit makes the count odd
    case 3: return ones % 2;       // even
    case 5: return 1;              // mark
    case 7: return 0;              // space
  }
  return -1;  // no parity
}

}  // namespace

const char *VcdLineName(int uart) { return uart == 0 ? "primary_3f8_tx" : "secondary_2f8_tx"; }

void WriteVcd(std::ostream &out, const sim::Platform &platform, const std::vector<sim::TraceEntry> &trace,
              uint64_t origin_ps) {
  struct Var {
    char id;
    unsigned width;
    const char *name;
  };
  const Var vars[] = {{'!', 1, VcdLineName(0)}, {'"', 1, VcdLineName(1)}, {'#', 1, "io_read"},
                      {'$', 1, "io_write"},     {'%', 16, "io_port"},     {'&', 32, "io_data"},
                      {'\'', 1, "mmio_read"},   {'(', 1, "mmio_write"},   {')', 32, "mmio_address"},
                      {'*', 1, "service_call"}, {'+', 16, "service_calls"}};
  std::vector<Change> changes;
  auto tick = [&](uint64_t ps) { return (ps > origin_ps ? ps - origin_ps : 0) / kVcdTickPs; };
  auto add = [&](uint64_t t, char id, uint64_t value, unsigned width) {
    changes.push_back({t, changes.size(), id, value, width});
  };
  uint64_t last_tick = 0;

  // Port, memory and service events: a strobe high while the access lasts.
  uint64_t calls = 0;
  for (const auto &e : trace) {
    const uint64_t t0 = tick(e.start_ps), t1 = std::max(tick(e.end_ps), t0 + 1);
    switch (e.kind) {
      case sim::TraceKind::IoRead:
      case sim::TraceKind::IoWrite: {
        const char strobe = e.kind == sim::TraceKind::IoRead ? '#' : '$';
        add(t0, '%', e.address, 16);
        add(t0, '&', e.value, 32);
        add(t0, strobe, 1, 1);
        add(t1, strobe, 0, 1);
        break;
      }
      case sim::TraceKind::MmioRead:
      case sim::TraceKind::MmioWrite: {
        const char strobe = e.kind == sim::TraceKind::MmioRead ? '\'' : '(';
        add(t0, ')', e.address, 32);
        add(t0, '&', e.value, 32);
        add(t0, strobe, 1, 1);
        add(t1, strobe, 0, 1);
        break;
      }
      case sim::TraceKind::Call:
        add(t0, '+', ++calls, 16);
        add(t0, '*', 1, 1);
        add(t1, '*', 0, 1);
        break;
      case sim::TraceKind::Cpu:
        continue;
    }
    last_tick = std::max(last_tick, t1);
  }

  // The transmit lines, edge by edge; the line idles high (mark).
  if (auto *uarts = platform.FindPart<sim::UartPart>(sim::UartPart::kPartName)) {
    for (int i = 0; i < 2; ++i) {
      const char id = vars[i].id;
      for (const auto &c : uarts->uart(i).LineSchedule()) {
        const unsigned word = 5 + (c.lcr & 0x03);
        const uint8_t data = uint8_t(c.byte & ((1u << word) - 1));
        std::vector<int> bits = {0};
        for (unsigned b = 0; b < word; ++b) bits.push_back((data >> b) & 1);
        if (int p = ParityBit(c.lcr, data); p >= 0) bits.push_back(p);
        // Bit k starts k bit times after the start bit: k x divisor / 115200 s.
        auto at = [&](uint64_t k) {
          return c.start_ps + uint64_t((unsigned __int128)k * c.divisor * 1'000'000'000'000ull /
                                       sim::Uart16550::kClockRate);
        };
        for (size_t k = 0; k < bits.size(); ++k) add(tick(at(k)), id, uint64_t(bits[k]), 1);
        add(tick(at(bits.size())), id, 1, 1);  // stop bits
        const unsigned stop_halves = (c.lcr & 0x04) ? (word == 5 ? 3 : 4) : 2;
        last_tick = std::max(last_tick, tick(at(bits.size())) +
                                            (tick(at(bits.size() + 1)) - tick(at(bits.size()))) * stop_halves / 2);
      }
    }
  }

  std::stable_sort(changes.begin(), changes.end(), [](const Change &a, const Change &b) {
    return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
  });

  out << "$version vantrel boot $end\n$timescale 10 ns $end\n$scope module board $end\n";
  for (const auto &v : vars) out << "$var wire " << v.width << " " << v.id << " " << v.name << " $end\n";
  out << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (const auto &v : vars) out << Value(v.id == '!' || v.id == '"', v.width, v.id) << "\n";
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
      block += Value(c.value, c.width, id) + "\n";
    }
    if (!block.empty()) out << "#" << changes[i].tick << "\n" << block;
    i = j;
  }
  // A closing time stamp, so the last stop bit has its length.
  out << "#" << last_tick + 1 << "\n";
}

}  // namespace vantrel::front
