// The module's formatter against glibc's snprintf writing the same bytes.
//
// The verdict is the ratio of instructions: the image's AsciiSPrint counted exactly by
// the CPU emulator, glibc's snprintf counted under valgrind's callgrind in a child run of
// this program (one call after a warm-up call), so it is the same on every run and every
// machine load. Beside it stand the host build's count, also under callgrind, and the
// host build's time ratio: the median over many pairs of short samples taken back to
// back, each pair in turn led by one side or the other, so that load, clock changes and
// the order touch both sides of a pair alike.
#include <dlfcn.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "HostModule.h"
#include "ImageEngine.h"
#include "Session.h"
#include "Table.h"

extern char **environ;

namespace vantrel::bench {
namespace {

using SPrint = uint64_t (*)(char *, uint64_t, const char *, ...);
SPrint print;
// Through a volatile pointer, so that the compiler cannot fold or rewrite a call.
int (*volatile glibc)(char *, size_t, const char *, ...) = &snprintf;

constexpr uint64_t kSuccess = 0, kDeviceError = 0x8000000000000007ull;
constexpr size_t kSize = 256;
const std::string kText200(200, 'a');

// One argument of a case: a string, or an integer in its 64-bit slot.
struct Arg {
  const char *text = nullptr;
  uint64_t value = 0;
};
Arg S(const char *text) { return {text, 0}; }
Arg N(uint64_t value) { return {nullptr, value}; }

struct Case {
  const char *name;
  // The module's call: its format and arguments, made on the host build and the image.
  const char *format;
  std::vector<Arg> args;
  // glibc writing the same bytes.
  void (*glibc)(char *);
  // For a per-byte goal: the bytes of the one string argument, which the same call with
  // an empty string leaves out; 0 for none.
  size_t copied;
};

const Case kCases[] = {
    {"\"[%a] %a BEGIN\\n\" (message 1)", "[%a] %a BEGIN\n", {S("VANTREL"), S("VantrelEntryPoint")},
     [](char *b) { glibc(b, kSize, "[%s] %s BEGIN\r\n", "VANTREL", "VantrelEntryPoint"); }, 0},
    {"\"[%a] %a BEGIN\\n\" (message 2)", "[%a] %a BEGIN\n", {S("XELOR_SMM"), S("XelorSmm4v0EntryPoint")},
     [](char *b) { glibc(b, kSize, "[%s] %s BEGIN\r\n", "XELOR_SMM", "XelorSmm4v0EntryPoint"); }, 0},
    {"\"[%a] %a END (%r)\\n\" (message 3)", "[%a] %a END (%r)\n",
     {S("XELOR_SMM"), S("XelorSmm4v0EntryPoint"), N(kSuccess)},
     [](char *b) { glibc(b, kSize, "[%s] %s END (%s)\r\n", "XELOR_SMM", "XelorSmm4v0EntryPoint", "Success"); }, 0},
    {"\"[%a] %a END (%r)\\n\" (message 4)", "[%a] %a END (%r)\n", {S("VANTREL"), S("VantrelEntryPoint"), N(kSuccess)},
     [](char *b) { glibc(b, kSize, "[%s] %s END (%s)\r\n", "VANTREL", "VantrelEntryPoint", "Success"); }, 0},
    {"\"[%a] %a Error: Failed to execute ... (%r)\\n\"",
     "[%a] %a Error: Failed to execute XelorSmm4v0EntryPoint (%r)\n",
     {S("VANTREL"), S("VantrelEntryPoint"), N(kDeviceError)},
     [](char *b) {
       glibc(b, kSize, "[%s] %s Error: Failed to execute XelorSmm4v0EntryPoint (%s)\r\n", "VANTREL", "VantrelEntryPoint",
             "Device Error");
     },
     0},
    {"\"ASSERT [%a] %a(%d): %a\\n\"", "ASSERT [%a] %a(%d): %a\n",
     {S("Vantrel"), S("AutoGen"), N(563), S("!(((INTN)(RETURN_STATUS)(Status)) < 0)")},
     [](char *b) {
       glibc(b, kSize, "ASSERT [%s] %s(%d): %s\r\n", "Vantrel", "AutoGen", 563,
             "!(((INTN)(RETURN_STATUS)(Status)) < 0)");
     },
     0},
    {"\"\\nASSERT_EFI_ERROR (Status = %r)\\n\"", "\nASSERT_EFI_ERROR (Status = %r)\n", {N(kDeviceError)},
     [](char *b) { glibc(b, kSize, "\r\nASSERT_EFI_ERROR (Status = %s)\r\n", "Device Error"); }, 0},
    {"\"%a\", 200 characters", "%a", {S(kText200.c_str())}, [](char *b) { glibc(b, kSize, "%s", kText200.c_str()); },
     200},
    {"\"%d %d\", numbers", "%d %d", {N(uint64_t(int64_t(-1234567))), N(2147483647)},
     [](char *b) { glibc(b, kSize, "%d %d", -1234567, 2147483647); }, 0},
    {"\"%08X %lx\", numbers", "%08X %lx", {N(0xBEEF), N(0x123456789ABCDEFull)},
     [](char *b) { glibc(b, kSize, "%08X %llx", 0xBEEFu, 0x123456789ABCDEFull); }, 0},
};

// A case's call on the host build, its arguments in 64-bit slots (an int conversion
// reads the low half of its slot, as on the image); unused slots are never read.
constexpr size_t kMaxArgs = 4;
struct HostCall {
  const char *format;
  uint64_t slots[kMaxArgs];
  void operator()(char *buffer) const { print(buffer, kSize, format, slots[0], slots[1], slots[2], slots[3]); }
};
HostCall Ours(const Case &c, bool empty = false) {
  HostCall call{c.format, {}};
  for (size_t i = 0; i < c.args.size() && i < kMaxArgs; ++i)
    call.slots[i] = empty ? uint64_t(uintptr_t("")) : c.args[i].text ? uint64_t(uintptr_t(c.args[i].text)) : c.args[i].value;
  return call;
}

// ---- instructions of the image, in the CPU emulator ----

struct ImageCount {
  uint64_t ours = 0, ours_empty = 0;
};

// Runs each case's AsciiSPrint call on the image, checks that it wrote glibc's bytes,
// and counts its instructions from entry to return: the product's own code, counted
// exactly.
std::vector<ImageCount> CountOnImage(const std::string &image) {
  runner::Session s(sim::Scenario{}, runner::EngineKind::Image, "", image);
  const runner::ImageEngine &engine = *runner::ImageEngine::Of(s.platform());
  sim::Platform &platform = s.platform();
  auto text = [&](const char *t) {
    const size_t size = std::strlen(t) + 1;
    const uint64_t address = platform.AllocBoot(size);
    std::memcpy(platform.Host(address, size), t, size);
    return address;
  };
  const uint64_t buffer = platform.AllocBoot(kSize);
  // One call, made as the only code that runs: its instructions, and what it wrote.
  auto call = [&](const char *format, const std::vector<Arg> &args, std::string &written) {
    std::vector<uint64_t> slots = {buffer, kSize, text(format)};
    for (const Arg &a : args) slots.push_back(a.text != nullptr ? text(a.text) : a.value);
    const uint64_t before = engine.CodeExecutions();
    s.Call("AsciiSPrint", slots);
    const uint64_t instructions = engine.CodeExecutions() - before;
    written = reinterpret_cast<const char *>(platform.Host(buffer, kSize));
    if (instructions == 0) throw std::runtime_error(std::string(format) + ": the image's AsciiSPrint ran no instruction");
    return instructions;
  };
  std::vector<ImageCount> counts;
  for (const Case &c : kCases) {
    char expected[kSize];
    c.glibc(expected);
    ImageCount n;
    std::string written;
    n.ours = call(c.format, c.args, written);
    if (written != expected)
      throw std::runtime_error(std::string(c.name) + ": the image wrote \"" + written + "\", glibc \"" + expected + "\"");
    if (c.copied != 0) n.ours_empty = call(c.format, {S("")}, written);
    counts.push_back(n);
  }
  return counts;
}

// ---- instructions, under callgrind ----

// The child: each measured call is the only thing collected between two dumps.
void CountCases() {
  char buffer[kSize];
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case &c = kCases[i];
    const HostCall ours = Ours(c);
    ours(buffer);  // resolve lazy bindings and touch the code before counting
    c.glibc(buffer);
    CALLGRIND_ZERO_STATS;
    ours(buffer);
    CALLGRIND_DUMP_STATS_AT(("ours " + std::to_string(i)).c_str());
    c.glibc(buffer);
    CALLGRIND_DUMP_STATS_AT(("glibc " + std::to_string(i)).c_str());
    if (c.copied != 0) {
      const HostCall empty = Ours(c, true);
      empty(buffer);
      CALLGRIND_ZERO_STATS;
      empty(buffer);
      CALLGRIND_DUMP_STATS_AT(("empty " + std::to_string(i)).c_str());
    }
  }
}

struct Counts {
  uint64_t ours = 0, glibc = 0, ours_empty = 0;
};

// Runs `self` under callgrind and reads the instructions of each case from its dumps.
std::vector<Counts> CountInstructions(const std::string &self) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vantrel-bench-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string out = (dir / "callgrind.out").string(), log = (dir / "valgrind.log").string();
  std::vector<std::string> args = {"valgrind",
                                   "--tool=callgrind",
                                   "--collect-atstart=no",
                                   "--toggle-collect=AsciiSPrint",
                                   "--toggle-collect=snprintf",
                                   "--toggle-collect=__snprintf",
                                   "--callgrind-out-file=" + out,
                                   "--log-file=" + log,
                                   self,
                                   "--count-formatter"};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  if (posix_spawnp(&pid, "valgrind", nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot run valgrind (make deps installs it)");
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream text(log);
    std::cerr << text.rdbuf();
    throw std::runtime_error("the formatter's instruction count under valgrind failed (log above)");
  }
  // Each dump names its trigger ("desc: Trigger: Client Request: ours 3") and its total.
  std::vector<Counts> counts(std::size(kCases));
  size_t found = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream file(entry.path());
    std::string line, side;
    size_t index = 0;
    for (bool named = false; std::getline(file, line);) {
      const std::string trigger = "desc: Trigger: Client Request: ";
      if (line.rfind(trigger, 0) == 0) {
        std::istringstream words(line.substr(trigger.size()));
        named = bool(words >> side >> index) && index < counts.size();
      } else if (named && line.rfind("summary: ", 0) == 0) {
        Counts &n = counts[index];
        (side == "ours" ? n.ours : side == "glibc" ? n.glibc : n.ours_empty) = std::stoull(line.substr(9));
        ++found;
        break;
      }
    }
  }
  std::filesystem::remove_all(dir);
  // A side that counted nothing was not found by its name: no verdict on that.
  for (size_t i = 0; i < counts.size(); ++i)
    if (counts[i].ours == 0 || counts[i].glibc == 0 || (kCases[i].copied != 0 && counts[i].ours_empty == 0))
      throw std::runtime_error(std::string(kCases[i].name) + ": callgrind counted no instructions of one side");
  size_t expected = 0;
  for (const Case &c : kCases) expected += c.copied != 0 ? 3 : 2;
  if (found != expected)
    throw std::runtime_error("callgrind wrote " + std::to_string(found) + " of " + std::to_string(expected) +
                             " counts");
  return counts;
}

// ---- time, from alternating samples ----

struct Timing {
  double ours, glibc, ratio;  // medians: ns per call of each side, and of the pairs' ratios
};

double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// The processors this process may run on.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// Runs on one processor of `cpus` (none: anywhere).
void RunOn(const std::vector<int> &cpus, size_t index) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpus[index % cpus.size()], &set);
  sched_setaffinity(0, sizeof(set), &set);
}

// A process's timings depend on the processor it lands on (the glibc side in
// particular runs at one of two speeds) and on what the machine does meanwhile, so the
// pairs visit every allowed processor in turn, and the cases take their pairs in turn
// too: each case's samples then spread over the whole measurement, and each run medians
// the same mixture.
std::vector<Timing> Time() {
  char buffer[kSize];
  auto sample = [&](const auto &f, int calls) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f(buffer);
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
  };
  constexpr size_t kCount = std::size(kCases);
  std::vector<HostCall> hosts;
  for (const Case &c : kCases) hosts.push_back(Ours(c));
  int calls[kCount];
  for (size_t i = 0; i < kCount; ++i) {  // samples of about 2 us: most pairs see the same machine
    calls[i] = 4;
    while (sample(kCases[i].glibc, calls[i]) * calls[i] < 2'000 && calls[i] < (1 << 16)) calls[i] *= 2;
  }
  const std::vector<int> cpus = AllowedCpus();
  constexpr int kPairs = 8001, kPairsPerCpu = 64;
  std::vector<double> ours[kCount], theirs[kCount], ratios[kCount];
  for (int r = 0; r < kPairs; ++r) {
    if (r % kPairsPerCpu == 0) RunOn(cpus, size_t(r / kPairsPerCpu));
    for (size_t i = 0; i < kCount; ++i) {
      const Case &c = kCases[i];
      double a, b;
      if (r % 2 == 0) {
        a = sample(hosts[i], calls[i]), b = sample(c.glibc, calls[i]);
      } else {
        b = sample(c.glibc, calls[i]), a = sample(hosts[i], calls[i]);
      }
      ours[i].push_back(a), theirs[i].push_back(b), ratios[i].push_back(a / b);
    }
  }
  if (!cpus.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof(set), &set);
  }
  std::vector<Timing> timings;
  for (size_t i = 0; i < kCount; ++i) timings.push_back({Median(ours[i]), Median(theirs[i]), Median(ratios[i])});
  return timings;
}

}  // namespace

int CountFormatterCases() {
  // Loaded from its file, not as the runner's fresh in-memory copy, so that callgrind
  // reads its symbols and finds AsciiSPrint to count.
  void *module = dlopen(runner::HostModule::PathFor("").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr || (print = reinterpret_cast<SPrint>(dlsym(module, "AsciiSPrint"))) == nullptr) {
    std::cerr << "vantrel-bench: cannot load AsciiSPrint: " << dlerror() << "\n";
    return 1;
  }
  CountCases();
  return 0;
}

void Formatter(Table &table, const std::string &self, const std::string &image) {
  runner::HostModule module("");
  print = module.Function<SPrint>("AsciiSPrint");
  for (const Case &c : kCases) {
    char a[kSize], b[kSize];
    Ours(c)(a);
    c.glibc(b);
    if (std::strcmp(a, b) != 0)
      throw std::runtime_error(std::string(c.name) + ": the formatter wrote \"" + a + "\", glibc \"" + b + "\"");
  }
  const std::vector<ImageCount> on_image = CountOnImage(image);
  const std::vector<Counts> counts = CountInstructions(self);
  const std::vector<Timing> timings = Time();
  table.Section(
      "formatter against glibc snprintf, same bytes: instructions of the image (CPU emulator) vs glibc (callgrind), "
      "ratio; the host build's instructions (callgrind); median time per call, host build vs glibc (ns), ratio");
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case &c = kCases[i];
    const Counts &n = counts[i];
    const ImageCount &m = on_image[i];
    const double ratio = double(m.ours) / double(n.glibc);
    const Timing &t = timings[i];
    const std::string value = std::to_string(m.ours) + " vs " + std::to_string(n.glibc) + ", x" + Fixed(ratio, 2) +
                              "; host " + std::to_string(n.ours) + "; " + Fixed(t.ours, 1) + " vs " +
                              Fixed(t.glibc, 1) + " ns, x" + Fixed(t.ratio, 3);
    if (c.copied == 0) {
      table.Goal(c.name, value, ratio <= 0.5, "at most x0.50 in instructions");
      continue;
    }
    // A long string is judged by what copying it costs: the instructions beyond those
    // of the same call with an empty string, per byte.
    table.Add(c.name, value);
    auto per_byte = [&](uint64_t all, uint64_t empty) {
      return double(int64_t(all) - int64_t(empty)) / double(c.copied);
    };
    const double image_per_byte = per_byte(m.ours, m.ours_empty);
    table.Goal(std::string("  ") + c.name + ": instructions per copied byte, beyond an empty string's " +
                   std::to_string(m.ours_empty) + "; host",
               Fixed(image_per_byte, 2) + "; " + Fixed(per_byte(n.ours, n.ours_empty), 2), image_per_byte <= 1.5,
               "at most 1.5");
  }
}

}  // namespace vantrel::bench
