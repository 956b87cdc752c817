// vantrel-bench: the module's figures in one table.
//
//   instructions of the default start on the real image (CPU emulator, UARTs that are
//   always ready, so polling adds nothing), by phase; per extra message byte; port
//   accesses; peak stack
//   bytes per section, file size, SizeOfImage, firmware file and volume sizes
//   the image's formatter (and the host build's) against glibc snprintf producing the
//   same bytes
//   line utilisation and boot time at 115200 and 9600 bit/s, in virtual time
//
// Every goal is judged on a figure that is the same on every run (instructions, bytes,
// virtual time); the bench exits with 1 and names each goal it missed.
//
// usage: vantrel-bench --image Vantrel.efi --ffs Vantrel.ffs --fv Vantrel.fv [--out figures.txt]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Host/InputFile.h"
#include "Host/OutputFile.h"
#include "Host/Tool.h"
#include "HostModule.h"
#include "ImageEngine.h"
#include "Session.h"
#include "Sim/Uart16550.h"
#include "Table.h"

using namespace vantrel;
using namespace vantrel::runner;
using namespace vantrel::host;
using vantrel::bench::Fixed;
using vantrel::bench::Table;

namespace {

constexpr uint64_t kDebugInfo = 0x40;
// Figures of the behaviour itself, as the first build measured them: port accesses of
// the default start with always-ready UARTs, line utilisation at 115200 and 9600 bit/s.
constexpr uint64_t kPortAccesses = 445;
constexpr uint64_t kCallerFrame = 32 + 8;
const char *const kUtilisation115200 = "99.82% / 99.82%", *const kUtilisation9600 = "99.98% / 99.98%";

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
  table.Goal("default start, all", std::to_string(f.instructions), f.instructions <= 5000, "at most 5000");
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
  table.Same("port accesses", std::to_string(f.port_accesses), std::to_string(kPortAccesses));
  // The engine counts from the top of the stack, that is with the 32-byte shadow space
  // and the return address that the caller puts there; the image's own use is below.
  const uint64_t stack = f.peak_stack_bytes - kCallerFrame;
  table.Goal("peak stack (bytes below the caller's shadow space and return address)", std::to_string(stack),
             stack <= 768, "at most 768");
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
    auto per = [&](uint64_t x, uint64_t y) { return double(int64_t(y) - int64_t(x)) / double(extra); };
    const double all = per(a.total, b.total), format = per(a.format, b.format);
    const std::string figure = std::string("per extra message byte, ") + what;
    table.Goal(figure + ": format / length scan / UART / all",
               Fixed(format, 2) + " / " + Fixed(per(a.length, b.length), 2) + " / " + Fixed(per(a.uart, b.uart), 2) +
                   " / " + Fixed(all, 2),
               all <= 20, "at most 20");
    // A copied string costs at most 1.5 instructions a byte without vector registers.
    if (std::string(what) == "%a argument")
      table.Goal(figure + ", format", Fixed(format, 2), format <= 1.5, "at most 1.5");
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
    const std::string figure = "section " + Printable(s.name) + " (" + flags + "), size in memory / in file";
    const std::string value = std::to_string(s.virtual_size) + " / " + std::to_string(s.raw_size);
    if (s.name == ".text")
      table.Goal(figure, value, s.virtual_size <= 8192,
                 std::string("at most 8192") +
                     (s.virtual_size <= 4096 ? "; reach: met, at most 4096" : "; reach: at most 4096"));
    else
      table.Add(figure, value);
  }
  // A volume's header, its file's header and the image take 12 KiB when the image
  // takes at most 11776 bytes.
  const uint64_t file = FileSize(image), volume = FileSize(fv);
  table.Goal("file", std::to_string(file), file <= 11776, "at most 11776");
  table.Goal("SizeOfImage", std::to_string(pe.image_size()), pe.image_size() <= 24 * 1024,
             std::string("at most 24576") +
                 (pe.image_size() <= 20 * 1024 ? "; reach: met, at most 20480" : "; reach: at most 20480"));
  table.Add("firmware file (.ffs)", std::to_string(FileSize(ffs)));
  table.Goal("firmware volume (.fv)", std::to_string(volume), volume <= 12 * 1024, "at most 12288");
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
    table.Same(std::to_string(rate) + " bit/s: line busy from first byte to idle, UART 0x3F8 / 0x2F8", util, was);
    table.Add(std::to_string(rate) + " bit/s: boot (us) / line idle (us) / lag of 0x2F8 (ns)",
              Fixed(double(boot_ps) / 1e6, 1) + " / " + Fixed(double(idle[0]) / 1e6, 1) + " / " +
                  std::to_string((int64_t(idle[1]) - int64_t(idle[0])) / 1000));
    table.Add(std::to_string(rate) + " bit/s: port accesses (with polling)", std::to_string(ports));
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::string(argv[1]) == "--count-formatter") return bench::CountFormatterCases();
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
    bench::Formatter(table, std::filesystem::read_symlink("/proc/self/exe").string(), image);
    Line(image, table);
    const std::string text = "Vantrel figures (make bench)\n" + table.Render();
    std::cout << text;
    if (!out.empty()) WriteFileIfChanged(out, text);
    // Every verdict above is deterministic (instructions, bytes, virtual time): a miss
    // fails the bench, naming it.
    for (const auto &miss : table.Missed()) std::cerr << "vantrel-bench: missed: " << miss << "\n";
    return table.Missed().empty() ? kExitSuccess : kExitRefused;
  });
}
