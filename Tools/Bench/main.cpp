// vantrel-bench: the module's figures in one table.
//
//   instructions of the default start on the real image (CPU emulator, UARTs that are
//   always ready, so polling adds nothing), by phase; per extra message byte; port
//   accesses; peak stack
//   bytes per section, file size, SizeOfImage, firmware file and volume sizes
//   the host build's formatter against glibc snprintf producing the same bytes
//   line utilisation and boot time at 115200 and 9600 bit/s, in virtual time
//
// usage: vantrel-bench --image Vantrel.efi --ffs Vantrel.ffs --fv Vantrel.fv [--out figures.txt]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "HostModule.h"
#include "ImageEngine.h"
#include "Host/InputFile.h"
#include "Host/OutputFile.h"
#include "Host/Tool.h"
#include "Session.h"
#include "Sim/Uart16550.h"

using namespace vantrel;
using namespace vantrel::runner;
using namespace vantrel::host;

namespace {

constexpr uint64_t kDebugInfo = 0x40;
// Figures of the behaviour itself, as the first build measured them: port accesses of
// the default start with always-ready UARTs, line utilisation at 115200 and 9600 bit/s.
constexpr uint64_t kPortAccesses = 445;
constexpr uint64_t kCallerFrame = 32 + 8;
const char *const kUtilisation115200 = "99.82% / 99.82%", *const kUtilisation9600 = "99.98% / 99.98%";

std::string Fixed(double value, int decimals) {
  char text[64];
  snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

// Rows of "figure | value | goal", printed as one aligned table.
struct Table {
  struct Row {
    std::string figure, value, goal;
  };
  std::vector<Row> rows;
  void Section(const std::string &title) { rows.push_back({"## " + title, "", ""}); }
  void Add(const std::string &figure, const std::string &value, const std::string &goal = "") {
    rows.push_back({figure, value, goal});
  }
  std::string Render() const {
    size_t w0 = 6, w1 = 5;
    for (const auto &r : rows)
      if (r.figure.rfind("## ", 0) != 0) {
        w0 = std::max(w0, r.figure.size());
        w1 = std::max(w1, r.value.size());
      }
    std::ostringstream out;
    for (const auto &r : rows) {
      if (r.figure.rfind("## ", 0) == 0) {
        out << "\n" << r.figure.substr(3) << "\n";
        continue;
      }
      out << "  " << r.figure << std::string(w0 - r.figure.size() + 2, ' ') << std::string(w1 - r.value.size(), ' ')
          << r.value;
      if (!r.goal.empty()) out << "   " << r.goal;
      out << "\n";
    }
    return out.str();
  }
};

std::string Goal(bool met, const std::string &text) { return (met ? "met: " : "MISSED: ") + text; }

// ---- the real image in the CPU emulator ----

sim::Scenario InstantBoard() {
  sim::Scenario scenario;
  for (auto &uart : scenario.uart) uart.instant = true;
  return scenario;
}

const char *const kConstructors[] = {"BaseLibNullConstructor",
                                     "BaseDebugLibSerialPortConstructor",
                                     "UefiBootServicesTableLibConstructor",
                                     "SmmServicesTableLibConstructor",
                                     "SmmMemoryAllocationLibConstructor",
                                     "UefiRuntimeServicesTableLibConstructor",
                                     "UefiLibConstructor",
                                     "SmmHobLibConstructor",
                                     "AcpiTimerLibConstructor"};

// Routines whose calls are counted; the phases of a message are calls inside one
// DebugRouteMessage call.
const char *const kMessageParts[] = {
    "GetLevelMask", "GetDebugPrintErrorLevel", "WriteMessage", "AsciiVSPrint", "AsciiBSPrint",
    "AsciiStrLen",  "SerialPortWrite"};

struct Probed {
  Session &session;
  ImageEngine &engine;
  std::map<uint64_t, std::string> names;

  Probed(Session &s, const std::vector<std::string> &routines) : session(s), engine(*ImageEngine::Of(s.platform())) {
    for (const auto &name : routines) {
      uint64_t address = 0;
      try {
        address = s.Symbol(name);
      } catch (const std::exception &) {
        continue;  // inlined everywhere (a build with link-time optimisation): not counted
      }
      names[address] = name;
      engine.Probe(address);
    }
  }
  std::string NameOf(const ImageEngine::ProbedCall &call) const { return names.at(call.address); }
  // Instructions of the calls of `name` that ran inside [start, end].
  uint64_t Inside(const std::string &name, uint64_t start, uint64_t end) const {
    uint64_t sum = 0;
    for (const auto &c : engine.ProbedCalls())
      if (c.start >= start && c.end <= end && c.end != 0 && NameOf(c) == name) sum += c.Instructions();
    return sum;
  }
};

struct MessageCost {
  uint64_t total = 0, filters = 0, format = 0, length = 0, uart = 0, protocol = 0;
};

MessageCost CostOf(const Probed &p, const ImageEngine::ProbedCall &route) {
  MessageCost m;
  m.total = route.Instructions();
  m.filters =
      p.Inside("GetLevelMask", route.start, route.end) + p.Inside("GetDebugPrintErrorLevel", route.start, route.end);
  m.format = p.Inside("AsciiVSPrint", route.start, route.end) + p.Inside("AsciiBSPrint", route.start, route.end);
  m.length = p.Inside("AsciiStrLen", route.start, route.end);
  m.uart = p.Inside("SerialPortWrite", route.start, route.end);
  m.protocol = p.Inside("WriteMessage", route.start, route.end);
  return m;
}

std::vector<std::string> Routines() {
  std::vector<std::string> r(std::begin(kConstructors), std::end(kConstructors));
  r.push_back("VantrelEntryPoint");
  r.push_back("DebugRouteMessage");
  r.insert(r.end(), std::begin(kMessageParts), std::end(kMessageParts));
  return r;
}

struct ImageFigures {
  uint64_t instructions = 0, port_accesses = 0, peak_stack = 0;
};

ImageFigures DefaultStart(const std::string &image, Table &table) {
  Session s(InstantBoard(), EngineKind::Image, "", image);
  Probed p(s, Routines());
  if (s.Boot() != 0) throw std::runtime_error("the default start did not return success");
  const RunFigures f = s.Figures();

  table.Section("default start on the real image (instructions; UARTs always ready)");
  table.Add("default start, all", std::to_string(f.instructions), Goal(f.instructions <= 5000, "at most 5000"));
  std::vector<ImageEngine::ProbedCall> routes;
  for (const auto &c : p.engine.ProbedCalls()) {
    const std::string name = p.NameOf(c);
    if (std::find(std::begin(kConstructors), std::end(kConstructors), name) != std::end(kConstructors))
      table.Add("  constructor " + name, std::to_string(c.Instructions()));
    else if (name == "VantrelEntryPoint")
      table.Add("  VantrelEntryPoint (its four messages included)", std::to_string(c.Instructions()));
    else if (name == "DebugRouteMessage")
      routes.push_back(c);
  }
  MessageCost sum;
  for (size_t i = 0; i < routes.size(); ++i) {
    const MessageCost m = CostOf(p, routes[i]);
    table.Add("  message " + std::to_string(i + 1) + ": filters / format / length scan / UART / all",
              std::to_string(m.filters) + " / " + std::to_string(m.format) + " / " + std::to_string(m.length) + " / " +
                  std::to_string(m.uart) + " / " + std::to_string(m.total));
    sum.total += m.total, sum.filters += m.filters, sum.format += m.format, sum.length += m.length, sum.uart += m.uart;
  }
  table.Add("  all messages: filters / format / length scan / UART / all",
            std::to_string(sum.filters) + " / " + std::to_string(sum.format) + " / " + std::to_string(sum.length) +
                " / " + std::to_string(sum.uart) + " / " + std::to_string(sum.total));
  // The figures every build of the same behaviour must keep.
  table.Add("port accesses", std::to_string(f.port_accesses),
            f.port_accesses == kPortAccesses ? "unchanged" : "CHANGED: was " + std::to_string(kPortAccesses));
  // The engine counts from the top of the stack, that is with the 32-byte shadow space
  // and the return address that the caller puts there; the image's own use is below.
  const uint64_t stack = f.peak_stack_bytes - kCallerFrame;
  table.Add("peak stack (bytes below the caller's shadow space and return address)", std::to_string(stack),
            Goal(stack <= 768, "at most 768"));
  return {f.instructions, f.port_accesses, stack};
}

// One message of `length` bytes after the start; returns its cost by phase.
MessageCost OneMessage(const std::string &image, const std::string &format, const std::string &argument) {
  Session s(InstantBoard(), EngineKind::Image, "", image);
  Probed p(s, Routines());
  s.Boot();
  auto text = [&](const std::string &t) {
    const uint64_t address = s.platform().AllocBoot(t.size() + 1);
    std::memcpy(s.platform().Host(address, t.size() + 1), t.c_str(), t.size() + 1);
    return address;
  };
  const uint64_t f = text(format), a = text(argument);
  const size_t before = p.engine.ProbedCalls().size();
  s.Call("DebugPrint", {kDebugInfo, f, a});
  for (size_t i = before; i < p.engine.ProbedCalls().size(); ++i)
    if (p.NameOf(p.engine.ProbedCalls()[i]) == "DebugRouteMessage") return CostOf(p, p.engine.ProbedCalls()[i]);
  throw std::runtime_error("no message routed");
}

void PerByte(const std::string &image, Table &table) {
  constexpr size_t kShort = 32, kLong = 32 + 192;  // both below the 255-character cut
  auto row = [&](const char *what, const MessageCost &a, const MessageCost &b, size_t extra) {
    auto per = [&](uint64_t x, uint64_t y) { return Fixed(double(int64_t(y) - int64_t(x)) / double(extra), 1); };
    const double all = double(b.total - a.total) / double(extra);
    table.Add(
        std::string("per extra message byte, ") + what + ": format / length scan / UART / all",
        per(a.format, b.format) + " / " + per(a.length, b.length) + " / " + per(a.uart, b.uart) + " / " + Fixed(all, 1),
        Goal(all <= 20, "at most 20"));
  };
  // Text in the format itself, and text of a "%a" argument.
  row("format text", OneMessage(image, std::string(kShort, 'x'), ""), OneMessage(image, std::string(kLong, 'x'), ""),
      kLong - kShort);
  row("%a argument", OneMessage(image, "%a", std::string(kShort, 'x')),
      OneMessage(image, "%a", std::string(kLong, 'x')), kLong - kShort);
}

// ---- the files ----

uint64_t FileSize(const std::string &path) { return ReadInputFile(path, 1ull << 30, "a file to measure").size(); }

void Files(const std::string &image, const std::string &ffs, const std::string &fv, Table &table) {
  const PeImage pe = PeImage::ReadFile(image);
  table.Section("image and firmware files (bytes)");
  for (const auto &s : pe.sections()) {
    std::string flags = std::string(s.characteristics & PeSection::kRead ? "R" : "") + (s.writable() ? "W" : "") +
                        (s.executable() ? "X" : "");
    std::string goal;
    if (s.name == ".text")
      goal = Goal(s.virtual_size <= 8192, "at most 8192") +
             (s.virtual_size <= 4096 ? "; reach: met, at most 4096" : "; reach: at most 4096");
    table.Add("section " + Printable(s.name) + " (" + flags + "), size in memory / in file",
              std::to_string(s.virtual_size) + " / " + std::to_string(s.raw_size), goal);
  }
  const uint64_t file = FileSize(image);
  table.Add("file", std::to_string(file), Goal(file <= 12 * 1024, "at most 12288"));
  table.Add("SizeOfImage", std::to_string(pe.image_size()),
            Goal(pe.image_size() <= 24 * 1024, "at most 24576") +
                (pe.image_size() <= 20 * 1024 ? "; reach: met, at most 20480" : "; reach: at most 20480"));
  table.Add("firmware file (.ffs)", std::to_string(FileSize(ffs)));
  table.Add("firmware volume (.fv)", std::to_string(FileSize(fv)));
}

// ---- the formatter on the host against glibc snprintf ----

using SPrint = uint64_t (*)(char *, uint64_t, const char *, ...);

// Minimum and median time per call (ns), over samples that alternate between the two.
struct Timing {
  double min, median;
};

template <typename A, typename B>
std::pair<Timing, Timing> TimePair(A ours, B glibc) {
  char buffer[256];
  auto sample = [&](auto &&f, int calls) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f(buffer);
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
  };
  int calls = 16;  // about 20 us a sample
  while (sample(glibc, calls) * calls < 20'000 && calls < (1 << 20)) calls *= 2;
  std::vector<double> sa, sb;
  for (int r = 0; r < 301; ++r) {
    sa.push_back(sample(ours, calls));
    sb.push_back(sample(glibc, calls));
  }
  auto summary = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return Timing{v.front(), v[v.size() / 2]};
  };
  return {summary(sa), summary(sb)};
}

struct FormatTable {
  Table &table;
  bool same = true;

  template <typename A, typename B>
  void Case(const std::string &name, A ours, B glibc) {
    char a[256], b[256];
    ours(a);
    glibc(b);
    if (std::strcmp(a, b) != 0) {
      std::cerr << "vantrel-bench: " << name << ": the formatter wrote \"" << a << "\", glibc \"" << b << "\"\n";
      same = false;
      return;
    }
    const auto [x, y] = TimePair(ours, glibc);
    const double rmin = x.min / y.min, rmed = x.median / y.median;
    table.Add(name,
              Fixed(x.min, 1) + " / " + Fixed(x.median, 1) + " vs " + Fixed(y.min, 1) + " / " + Fixed(y.median, 1) +
                  " ns, x" + Fixed(rmin, 2) + " / x" + Fixed(rmed, 2),
              Goal(std::max(rmin, rmed) <= 0.5, "at most x0.50"));
  }
};

bool Formatter(Table &table) {
  HostModule module("");
  static SPrint print;
  print = module.Function<SPrint>("AsciiSPrint");
  // Through a volatile pointer, so that the compiler cannot fold or rewrite a call.
  static int (*volatile glibc)(char *, size_t, const char *, ...) = &snprintf;
  static const std::string long_text(200, 'a');
  static const char *const text200 = long_text.c_str();
  constexpr uint64_t kSuccess = 0, kDeviceError = 0x8000000000000007ull;
  constexpr size_t n = 256;
  table.Section("formatter (host build) against glibc snprintf, same bytes: ns per call min / median, ratio");
  FormatTable t{table};
  t.Case(
      "\"[%a] %a BEGIN\\n\" (message 1)",
      [](char *b) { print(b, n, "[%a] %a BEGIN\n", "VANTREL", "VantrelEntryPoint"); },
      [](char *b) { glibc(b, n, "[%s] %s BEGIN\r\n", "VANTREL", "VantrelEntryPoint"); });
  t.Case(
      "\"[%a] %a BEGIN\\n\" (message 2)",
      [](char *b) { print(b, n, "[%a] %a BEGIN\n", "XELOR_SMM", "XelorSmm4v0EntryPoint"); },
      [](char *b) { glibc(b, n, "[%s] %s BEGIN\r\n", "XELOR_SMM", "XelorSmm4v0EntryPoint"); });
  t.Case(
      "\"[%a] %a END (%r)\\n\" (message 3)",
      [](char *b) { print(b, n, "[%a] %a END (%r)\n", "XELOR_SMM", "XelorSmm4v0EntryPoint", kSuccess); },
      [](char *b) { glibc(b, n, "[%s] %s END (%s)\r\n", "XELOR_SMM", "XelorSmm4v0EntryPoint", "Success"); });
  t.Case(
      "\"[%a] %a END (%r)\\n\" (message 4)",
      [](char *b) { print(b, n, "[%a] %a END (%r)\n", "VANTREL", "VantrelEntryPoint", kSuccess); },
      [](char *b) { glibc(b, n, "[%s] %s END (%s)\r\n", "VANTREL", "VantrelEntryPoint", "Success"); });
  t.Case(
      "\"ASSERT [%a] %a(%d): %a\\n\"",
      [](char *b) {
        print(b, n, "ASSERT [%a] %a(%d): %a\n", "Vantrel", "AutoGen", 563, "!(((INTN)(RETURN_STATUS)(Status)) < 0)");
      },
      [](char *b) {
        glibc(b, n, "ASSERT [%s] %s(%d): %s\r\n", "Vantrel", "AutoGen", 563, "!(((INTN)(RETURN_STATUS)(Status)) < 0)");
      });
  t.Case(
      "\"\\nASSERT_EFI_ERROR (Status = %r)\\n\"",
      [](char *b) { print(b, n, "\nASSERT_EFI_ERROR (Status = %r)\n", kDeviceError); },
      [](char *b) { glibc(b, n, "\r\nASSERT_EFI_ERROR (Status = %s)\r\n", "Device Error"); });
  t.Case(
      "\"%a\", 200 characters", [](char *b) { print(b, n, "%a", text200); },
      [](char *b) { glibc(b, n, "%s", text200); });
  t.Case(
      "\"%d %d\", numbers", [](char *b) { print(b, n, "%d %d", -1234567, 2147483647); },
      [](char *b) { glibc(b, n, "%d %d", -1234567, 2147483647); });
  t.Case(
      "\"%08X %lx\", numbers", [](char *b) { print(b, n, "%08X %lx", 0xBEEFu, 0x123456789ABCDEFull); },
      [](char *b) { glibc(b, n, "%08X %llx", 0xBEEFu, 0x123456789ABCDEFull); });
  return t.same;
}

// ---- the line, in virtual time ----

void Line(const std::string &image, Table &table) {
  table.Section("serial line in virtual time (the default start; polled UARTs)");
  for (const auto &[cmos, rate] : {std::pair<uint8_t, int>{0x00, 115200}, {0x06, 9600}}) {
    sim::Scenario scenario;
    scenario.cmos[0x6F] = cmos;
    Session s(scenario, EngineKind::Image, "", image);
    sim::Machine &m = s.platform().machine();
    uint64_t first_write[2] = {0, 0};
    bool written[2] = {false, false};
    m.AddObserver([&](const sim::TraceEntry &e) {
      if (!e.IsTransmit() || e.unit > 1) return;
      if (!written[e.unit]) written[e.unit] = true, first_write[e.unit] = m.NowPs();
    });
    s.Boot();
    const uint64_t boot_ps = m.NowPs();
    const uint64_t ports = s.Figures().port_accesses;
    auto *uarts = s.platform().FindPart<sim::UartPart>(sim::UartPart::kPartName);
    // Let both transmitters drain, then read when each went idle.
    uint64_t idle[2] = {0, 0};
    const uint64_t step = uarts->uart(0).CharacterPs() / 1000;
    while (!idle[0] || !idle[1]) {
      for (int i = 0; i < 2; ++i)
        if (!idle[i] && uarts->uart(i).Pending() == 0) idle[i] = m.NowPs();
      m.Advance(step);
    }
    std::string util;
    for (int i = 0; i < 2; ++i) {
      const double busy = double(uarts->uart(i).LineBytes().size()) * double(uarts->uart(i).CharacterPs());
      util += (i ? " / " : "") + Fixed(100.0 * busy / double(idle[i] - first_write[i]), 2) + "%";
    }
    const std::string was = rate == 115200 ? kUtilisation115200 : kUtilisation9600;
    table.Add(std::to_string(rate) + " bit/s: line busy from first byte to idle, UART 0x3F8 / 0x2F8", util,
              util == was ? "unchanged" : "CHANGED: was " + was);
    table.Add(std::to_string(rate) + " bit/s: boot (us) / line idle (us) / lag of 0x2F8 (ns)",
              Fixed(double(boot_ps) / 1e6, 1) + " / " + Fixed(double(idle[0]) / 1e6, 1) + " / " +
                  std::to_string((int64_t(idle[1]) - int64_t(idle[0])) / 1000));
    table.Add(std::to_string(rate) + " bit/s: port accesses (with polling)", std::to_string(ports));
  }
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app("Prints the module's figures as one table (make bench).", "vantrel-bench");
  PrepareApp(app);
  std::string image, ffs, fv, out;
  app.add_option("--image", image, "the module image")->option_text("Vantrel.efi")->required();
  app.add_option("--ffs", ffs, "its firmware file")->option_text("Vantrel.ffs")->required();
  app.add_option("--fv", fv, "its firmware volume")->option_text("Vantrel.fv")->required();
  app.add_option("--out", out, "also write the table here")->option_text("figures.txt");
  return RunTool(app, argc, argv, [&]() -> int {
    Table table;
    DefaultStart(image, table);
    PerByte(image, table);
    Files(image, ffs, fv, table);
    const bool same = Formatter(table);
    Line(image, table);
    const std::string text = "Vantrel figures (make bench)\n" + table.Render();
    std::cout << text;
    if (!out.empty()) WriteFileIfChanged(out, text);
    // A figure that changed where it must not is the module saying no.
    return same ? kExitSuccess : kExitRefused;
  });
}
