// The image engine: calls and services with the Microsoft x64 convention, nested calls
// from services back into the image, port/MMIO/CPU-seam instructions reaching the
// machine in order, the faults that stop a run; then the real image: booting as the
// host build does, SetJump/LongJump under the emulator, execution confined to its code
// and the service slots, End of DXE confined to SMRAM, the compiler intrinsics.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/wait.h>

#include "BothEngines.h"
#include "ImageEngine.h"
#include "SessionHelpers.h"

namespace vantrel::test {
namespace {

using sim::Scenario;
using sim::ServiceId;
using sim::TraceKind;

ImageEngine &EngineOf(Session &s) {
  ImageEngine *e = ImageEngine::Of(s.platform());
  if (!e) throw std::logic_error("not an image session");
  return *e;
}

// Message of the exception a call throws, or "" when it returns.
std::string FailureOf(const std::function<void()> &call) {
  try {
    call();
  } catch (const std::exception &e) {
    return e.what();
  }
  return "";
}

// ---------------- the engine, on the fixture image ----------------

TEST(ImageEngine, CallPassesEightArgumentsAndImageIsRelocated) {
  TestSession s(Scenario{}, EngineKind::Image, "", kFixture);
  EXPECT_EQ(s.Boot(), EFI_SUCCESS) << "entry point reads a relocated pointer";
  EXPECT_EQ(*s.Variable<uint64_t>("gCounterPointer"), s.Symbol("gCounter"));
  EXPECT_EQ(EngineOf(s).load_base(), s.platform().smram().base + sim::layout::kImageOffset);

  const std::vector<uint64_t> args = {0x11,         0x2200,         0x330000,         0x44000000,
                                      0x5500000000, 0x660000000000, 0x77000000000000, 0x8800000000000000};
  EXPECT_EQ(s.Call("FixtureArgs", args), 0x8877665544332211u);
  const uint64_t *stored = s.Variable<uint64_t>("gArgs");
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(stored[i], args[i]) << "argument " << i;
}

// `vantrel symbol` reads the map the engine reads: the RVA it prints is where the
// engine finds the symbol, less the load base.
TEST(ImageEngine, SymbolCommandPrintsTheRvaTheEngineUses) {
  TestSession s(Scenario{}, EngineKind::Image, "", kFixture);
  auto run = [](const std::string &args, int &status) {
    std::string out;
    FILE *p = popen((std::string(VANTREL_BUILD_DIR) + "/vantrel symbol " + args + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buffer[256];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    const int raw = pclose(p);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
  };
  int status = -1;
  std::ostringstream want;
  want << "0x" << std::hex << s.Symbol("gCounter") - EngineOf(s).load_base() << "\n";
  EXPECT_EQ(run(std::string("gCounter --image ") + kFixture, status), want.str());
  EXPECT_EQ(status, 0);
  const std::string missing = run(std::string("NoSuchSymbol --image ") + kFixture, status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(missing.find("no symbol NoSuchSymbol"), std::string::npos) << missing;
  run("", status);
  EXPECT_EQ(status, 2);
}

TEST(ImageEngine, ServiceGetsRegisterAndStackArgumentsAndReturnsInRax) {
  TestSession s(Scenario{}, EngineKind::Image, "", kFixture);
  std::vector<uint64_t> seen;
  s.platform().SetHandler(ServiceId::BsCreateEventEx, [&](const uint64_t *a, std::string &text) -> uint64_t {
    seen.assign(a, a + 6);
    text = "(fixture)";
    return 0x1234;
  });
  const uint64_t slot = s.platform().ServiceAddress(ServiceId::BsCreateEventEx);
  EXPECT_EQ(slot,
            s.platform().boot().base + sim::layout::kBootServicePageOffset + 16 * uint64_t(ServiceId::BsCreateEventEx));
  EXPECT_EQ(s.Call("FixtureCallService", {slot}), 0x1235u);
  EXPECT_EQ(seen, (std::vector<uint64_t>{11, 22, 33, 44, 55, 66}));
  EXPECT_EQ(s.platform().BootServiceCalls(), 1u);
  EXPECT_EQ(EngineOf(s).ServiceSlotExecutions(), 1u);
  ASSERT_FALSE(s.platform().machine().Trace().empty());
  EXPECT_EQ(s.platform().machine().Trace().back().ToString(), "call CreateEventEx(fixture)");
}

uint64_t Mix(uint64_t x, uint64_t y) { return x * 31 + y; }
uint64_t Nested(uint64_t r, uint64_t seed) { return Mix(Mix(Mix(r, Mix(seed, 1)), Mix(seed, 2)), Mix(seed, 3)); }

// A service that calls back into the image, three levels deep, as the SMM core does
// when it fires a notification inside an installation. Each level keeps values in
// non-volatile registers across the service; the nested runs must not disturb them.
TEST(ImageEngine, NestedCallsFromServicesKeepTheInterruptedState) {
  TestSession s(Scenario{}, EngineKind::Image, "", kFixture);
  ImageEngine &engine = EngineOf(s);
  const uint64_t slot = s.platform().ServiceAddress(ServiceId::DbgSlot08);
  int level = 0;
  s.platform().SetHandler(ServiceId::DbgSlot08, [&](const uint64_t *, std::string &) -> uint64_t {
    if (++level < 3) return engine.CallEfiapi(s.Symbol("FixtureNested"), {slot, uint64_t(100 + level)});
    return engine.CallEfiapi(s.Symbol("FixtureAdd"), {40, 2});
  });
  const uint64_t expected = Nested(Nested(Nested(42, 102), 101), 100);
  EXPECT_EQ(s.Call("FixtureNested", {slot, 100}), expected);
  EXPECT_EQ(level, 3);
  // The outermost call still returns to a clean state: a plain call works afterwards.
  EXPECT_EQ(s.Call("FixtureAdd", {5, 6}), 11u);
}

TEST(ImageEngine, PortAndMmioAccessesOfEveryWidthReachTheMachineInOrder) {
  Scenario scenario;
  scenario.cmos[0x6F] = 0x03;
  scenario.platform_mode = 0x5A;
  TestSession s(scenario, EngineKind::Image, "", kFixture);
  const size_t first = s.platform().machine().TraceSize();
  s.Call("FixturePorts");
  const auto t = TraceSince(s, first);
  struct Want {
    TraceKind kind;
    uint64_t address;
    uint8_t width;
  };
  const Want want[] = {{TraceKind::IoWrite, 0x70, 1},        {TraceKind::IoRead, 0x71, 1},
                       {TraceKind::IoWrite, 0x1230, 2},      {TraceKind::IoWrite, 0x1234, 4},
                       {TraceKind::IoRead, 0x1230, 2},       {TraceKind::IoRead, 0x1234, 4},
                       {TraceKind::MmioRead, 0x800000FC, 1}, {TraceKind::MmioRead, 0x80000000, 4},
                       {TraceKind::MmioWrite, 0x80000010, 2}};
  ASSERT_EQ(t.size(), std::size(want));
  for (size_t i = 0; i < t.size(); ++i) {
    EXPECT_EQ(t[i].kind, want[i].kind) << i << ": " << t[i].ToString();
    EXPECT_EQ(t[i].address, want[i].address) << i << ": " << t[i].ToString();
    EXPECT_EQ(t[i].width, want[i].width) << i << ": " << t[i].ToString();
  }
  EXPECT_EQ(t[0].value, 0x6Fu);
  EXPECT_EQ(t[2].value, 0xBEEFu);
  EXPECT_EQ(t[3].value, 0xCAFEF00Du);
  EXPECT_EQ(t[8].value, 0x1234u);
  // What the image read is what the machine answered.
  const uint64_t *got = s.Variable<uint64_t>("gSeam");
  EXPECT_EQ(got[0], 0x03u) << "CMOS 0x6F";
  EXPECT_EQ(got[1], t[4].value);
  EXPECT_EQ(got[2], t[5].value);
  EXPECT_EQ(got[3], 0x5Au) << "PCI 0:0.0 register 0xFC";
  EXPECT_EQ(got[4], t[7].value);
  EXPECT_EQ(s.Figures().port_accesses, 6u);
}

TEST(ImageEngine, CpuSeamInstructionsCallTheMachineAsTheHostSeamDoes) {
  for (bool interrupts : {true, false}) {
    SCOPED_TRACE(interrupts ? "interrupts enabled" : "interrupts disabled");
    Scenario scenario;
    scenario.interrupts_enabled = interrupts;
    TestSession s(scenario, EngineKind::Image, "", kFixture);
    const size_t first = s.platform().machine().TraceSize();
    s.Call("FixtureCpu");
    const auto t = TraceSince(s, first);
    ASSERT_EQ(t.size(), 9u);
    const uint64_t *got = s.Variable<uint64_t>("gSeam");
    EXPECT_EQ(t[0].ToString(), "cpu  rdtsc -> " + std::to_string(got[0]));
    EXPECT_EQ(t[1].ToString(), "cpu  pause");
    EXPECT_EQ(t[2].ToString(), "cpu  int3 (breakpoint 1)");
    EXPECT_EQ(t[3].ToString(), std::string("cpu  pushfq (IF=") + (interrupts ? "1)" : "0)"));
    EXPECT_EQ(t[4].ToString(), "cpu  cli");
    EXPECT_EQ(t[5].ToString(), "cpu  pushfq (IF=0)");
    EXPECT_EQ(t[6].ToString(), "cpu  sti");
    EXPECT_EQ(t[7].ToString(), "cpu  pushfq (IF=1)");
    EXPECT_EQ(t[8].ToString(), "cpu  rdtsc -> " + std::to_string(got[5]));
    EXPECT_GT(got[5], got[0]) << "virtual time moves on";
    EXPECT_EQ((got[1] & sim::Machine::kEflagsIf) != 0, interrupts);
    EXPECT_EQ(got[2] & sim::Machine::kEflagsIf, 0u);
    EXPECT_NE(got[3] & sim::Machine::kEflagsIf, 0u);
    EXPECT_EQ(got[4], s.platform().machine().ReadCr4());
    EXPECT_EQ(got[4] & (1u << 23), 0u) << "CR4.CET: no shadow stack";
    EXPECT_EQ(s.platform().machine().Breakpoints(), 1u);

    // The machine's flag is the truth: changed from outside, the image's pushfq sees it.
    s.platform().machine().SetInterruptFlag(false);
    s.Call("FixtureCpu");
    EXPECT_EQ(got[1] & sim::Machine::kEflagsIf, 0u);
  }
}

// A frame of more than three pages goes through __chkstk; the figures show its depth.
TEST(ImageEngine, LargeFrameIsProbedAndCountedInThePeakStack) {
  TestSession s(Scenario{}, EngineKind::Image, "", kFixture);
  uint64_t expected = 0;
  for (uint64_t i = 0; i < 3 * 4096 + 100; i += 512) expected += uint8_t(i / 512 + 9);
  EXPECT_EQ(s.Call("FixtureBigFrame", {9}), expected);
  EXPECT_EQ(EngineOf(s).Executions(s.Symbol("__chkstk")), 1u);
  const RunFigures f = s.Figures();
  EXPECT_GE(f.peak_stack_bytes, 3u * 4096 + 100);
  EXPECT_LT(f.peak_stack_bytes, 3u * 4096 + 1024);
  EXPECT_GT(f.instructions, 100u);
}

// __chkstk keeps every register but R10 and R11, for sizes below, at and above a page;
// and it touches every page of the frame: a frame reaching below SMRAM faults in it.
TEST(ImageEngine, ChkstkKeepsRegistersAndProbesEveryPage) {
  TestSession s(Scenario{}, EngineKind::Image, "", kFixture);
  for (uint64_t size : {0ull, 8ull, 4096ull, 4097ull, 40000ull})
    EXPECT_EQ(s.Call("FixtureChkstkCheck", {size}), 0u) << "registers changed by __chkstk(" << size << ")";
  const uint64_t below_smram = sim::layout::kStackOffset + sim::layout::kStackSize + 0x10000;
  const std::string message = FailureOf([&] { s.Call("FixtureChkstkCheck", {below_smram}); });
  EXPECT_NE(message.find("outside simulated memory"), std::string::npos) << message;
  EXPECT_NE(message.find("__chkstk"), std::string::npos) << message;
  const size_t at = message.find("read at 0x");
  ASSERT_NE(at, std::string::npos) << message;
  const uint64_t fault = std::stoull(message.substr(at + 8), nullptr, 16);
  EXPECT_LT(fault, s.platform().smram().base);
  EXPECT_GE(fault, s.platform().smram().base - 0x1000) << "the first page below SMRAM is the first one missed";
}

// Everything the image must not do stops the run with the address and the instruction;
// the session stays usable for the next call.
TEST(ImageEngine, FaultsStopTheRunWithAddressAndInstruction) {
  TestSession s(Scenario{}, EngineKind::Image, "", kFixture);
  const uint64_t boot = s.platform().boot().base;
  struct Case {
    const char *what;
    const char *symbol;
    std::vector<uint64_t> args;
    std::vector<std::string> message;
  };
  const std::vector<Case> cases = {
      {.what = "jump into boot memory",
       .symbol = "FixtureJump",
       .args = {boot + 0x100},
       .message = {"execution at 0x10000100 (boot+0x100)"}},
      {.what = "jump into the image's data",
       .symbol = "FixtureJump",
       .args = {s.Symbol("gArgs")},
       .message = {"execution at", "gArgs", "not executable"}},
      {.what = "jump to unmapped memory",
       .symbol = "FixtureJump",
       .args = {0x400000000},
       .message = {"execution at 0x400000000", "outside simulated memory"}},
      {.what = "read of unmapped memory",
       .symbol = "FixtureRead",
       .args = {0x200000000},
       .message = {"8-byte read at 0x200000000, outside simulated memory", "by the instruction at", "FixtureRead",
                   "bytes 48 8b"}},
      {.what = "write to its own code",
       .symbol = "FixtureWriteCode",
       .args = {},
       .message = {"1-byte write at", "FixtureAdd", "read-only", "FixtureWriteCode"}},
      {.what = "endless recursion",
       .symbol = "FixtureRecurse",
       .args = {1u << 20},
       .message = {"stack overflow", "FixtureRecurse"}},
      {.what = "a loop that touches no device",
       .symbol = "FixtureSpin",
       .args = {s.platform().AllocBoot(8)},
       .message = {"instructions without a port access or service call; the image is stuck near", "FixtureSpin"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string message = "(the call returned)", where;
    try {
      s.Call(c.symbol, c.args);
    } catch (const RunError &e) {
      message = e.what();
      where = e.where;
    }
    for (const auto &part : c.message) EXPECT_NE(message.find(part), std::string::npos) << message;
    EXPECT_EQ(where.rfind("0x", 0), 0u) << "names where it stopped: " << where;
    EXPECT_EQ(s.Call("FixtureAdd", {2, 3}), 5u) << "usable after the fault";
  }
  EXPECT_EQ(EngineOf(s).ForeignExecutions().size(), 3u);
}

TEST(ImageEngine, CallIntoAServiceSlotOrOutsideTheCodeIsRefused) {
  TestSession s(Scenario{}, EngineKind::Image, "", kFixture);
  ImageEngine &engine = EngineOf(s);
  const std::string message = FailureOf([&] { engine.CallEfiapi(s.platform().boot().base + 0x40, {}); });
  EXPECT_NE(message.find("0x10000040 (boot+0x40)"), std::string::npos) << message;
  EXPECT_NE(FailureOf([&] { s.Symbol("NoSuchSymbol"); }).find("no symbol \"NoSuchSymbol\""), std::string::npos);
}

TEST(ImageEngine, WatchRecordsAccessesOutsideSmramOnlyWhileOn) {
  TestSession s(Scenario{}, EngineKind::Image, "", kFixture);
  ImageEngine &engine = EngineOf(s);
  const uint64_t boot = s.platform().boot().base;
  const uint64_t smram = s.platform().AllocSmmCore(16);
  *s.platform().HostAs<uint64_t>(boot + 0x40) = 0x1122;
  engine.WatchOutsideSmram(true);
  EXPECT_EQ(s.Call("FixtureRead", {boot + 0x40}), 0x1122u);
  s.Call("FixtureWrite", {smram, 7});
  s.Call("FixtureRead", {smram});
  s.Call("FixtureWrite", {boot + 0x48, 9});
  engine.WatchOutsideSmram(false);
  s.Call("FixtureRead", {boot + 0x40});
  const auto &seen = engine.OutsideSmramAccesses();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].rfind("read of 8 bytes at 0x10000040 (boot+0x40) by the instruction at", 0), 0u) << seen[0];
  EXPECT_NE(seen[0].find("FixtureRead"), std::string::npos) << seen[0];
  EXPECT_EQ(seen[1].rfind("write of 8 bytes at 0x10000048 (boot+0x48)", 0), 0u) << seen[1];
  EXPECT_EQ(*s.platform().HostAs<uint64_t>(boot + 0x48), 9u);
}

// The symbol map in the linker's other layout ("Address Size Align Out In Symbol").
TEST(ImageEngine, ReadsTheColumnSymbolMapLayout) {
  const auto dir = std::filesystem::temp_directory_path() / ("vantrel-lldmap-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(kFixture, dir / "Fixture.efi", std::filesystem::copy_options::overwrite_existing);
  uint64_t add_rva = 0;
  {
    TestSession s(Scenario{}, EngineKind::Image, "", kFixture);
    add_rva = s.Symbol("FixtureAdd") - EngineOf(s).load_base();
  }
  char line[160];
  std::ofstream map(dir / "Fixture.map");
  map << "Address  Size     Align Out     In      Symbol\n"
      << "00001000 00000682  4096 .text\n"
      << "00001000 00000490    16         EngineFixture.obj:(.text)\n";
  snprintf(line, sizeof(line), "%08llX 00000000     0                 FixtureAdd\n", (unsigned long long)add_rva);
  map << line;
  map.close();
  {
    TestSession s(Scenario{}, EngineKind::Image, "", (dir / "Fixture.efi").string());
    EXPECT_EQ(s.Symbol("FixtureAdd"), EngineOf(s).load_base() + add_rva);
    EXPECT_EQ(s.Call("FixtureAdd", {20, 22}), 42u);
    EXPECT_NE(FailureOf([&] { s.Symbol(".text"); }), "") << "section lines are not symbols";
  }
  std::filesystem::remove_all(dir);
}

// ---------------- the real image ----------------

class RealImage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(Session::DefaultImagePath()))
        << "no image at " << Session::DefaultImagePath() << " (make firmware)";
  }
};

TEST_F(RealImage, DefaultBootMatchesTheHostBuild) {
  RunBothWays(Scenario{}, [](Session &s) {
    EXPECT_EQ(s.Boot(), EFI_SUCCESS);
    s.SignalEndOfDxe();
  });
}

TEST_F(RealImage, StartUpRunsSetJumpAndLongJump) {
  TestSession s(Scenario{}, EngineKind::Image);
  ASSERT_EQ(s.Boot(), EFI_SUCCESS);
  ImageEngine &engine = EngineOf(s);
  EXPECT_EQ(engine.Executions(s.Symbol("SetJump")), 1u);
  EXPECT_EQ(engine.Executions(s.Symbol("InternalLongJump")), 1u);
  // SetJump's instruction after the call returns twice: once from SetJump, once from
  // the long jump (the saved return address).
  const uint64_t rip = *reinterpret_cast<uint64_t *>(s.Variable<uint8_t>("mEntryJumpBuffer") + 72);
  EXPECT_EQ(engine.Executions(rip), 2u);
}

TEST_F(RealImage, ExecutesOnlyItsCodeAndTheServiceSlots) {
  TestSession s(Scenario{}, EngineKind::Image);
  ASSERT_EQ(s.Boot(), EFI_SUCCESS);
  s.SignalEndOfDxe();
  ImageEngine &engine = EngineOf(s);
  EXPECT_TRUE(engine.ForeignExecutions().empty());
  EXPECT_GT(engine.ServiceSlotExecutions(), 0u);
  EXPECT_EQ(engine.CodeExecutions() + engine.ServiceSlotExecutions(), s.Figures().instructions)
      << "every instruction ran in the image's code or at a service slot";
}

TEST_F(RealImage, EndOfDxeTouchesNoMemoryOutsideSmramAndCallsNoBootService) {
  TestSession s(Scenario{}, EngineKind::Image);
  ImageEngine &engine = EngineOf(s);
  engine.WatchOutsideSmram(true);
  ASSERT_EQ(s.Boot(), EFI_SUCCESS);
  engine.WatchOutsideSmram(false);
  EXPECT_FALSE(engine.OutsideSmramAccesses().empty()) << "start-up reads the system table in boot memory";
  const unsigned boot_calls = s.platform().BootServiceCalls();
  const uint64_t notified = engine.Executions(s.Symbol("SmmHobLibEndOfDxeNotify"));
  engine.WatchOutsideSmram(true);
  s.SignalEndOfDxe();
  engine.WatchOutsideSmram(false);
  EXPECT_EQ(engine.Executions(s.Symbol("SmmHobLibEndOfDxeNotify")), notified + 1) << "the notification ran";
  std::ostringstream out;
  for (const auto &a : engine.OutsideSmramAccesses()) out << "\n  " << a;
  EXPECT_TRUE(engine.OutsideSmramAccesses().empty()) << out.str();
  EXPECT_EQ(s.platform().BootServiceCalls(), boot_calls);
}

// Code the emulator translated before the watch was switched on is watched too: the
// boot runs GetHobList's configuration-table search unwatched, then the same search
// with the watch on sees exactly what it sees when every block is translated watched.
TEST_F(RealImage, WatchSeesCodeTranslatedBeforeItWasSwitchedOn) {
  auto search = [](bool watch_during_boot) {
    TestSession s(Scenario{}, EngineKind::Image);
    ImageEngine &engine = EngineOf(s);
    if (watch_during_boot) engine.WatchOutsideSmram(true);
    EXPECT_EQ(s.Boot(), EFI_SUCCESS);
    const uint64_t list = *s.Variable<uint64_t>("mSmmHobLibHobList");
    // The next call searches the table again, as during start-up.
    *s.Variable<uint64_t>("mSmmHobLibHobList") = 0;
    *s.Variable<uint8_t>("mSmmHobLibSearchClosed") = 0;
    const size_t before = watch_during_boot ? engine.OutsideSmramAccesses().size() : 0;
    if (!watch_during_boot) engine.WatchOutsideSmram(true);
    EXPECT_EQ(s.Call("GetHobList"), list);
    engine.WatchOutsideSmram(false);
    const auto &all = engine.OutsideSmramAccesses();
    return std::vector<std::string>(all.begin() + before, all.end());
  };
  const auto reference = search(true);
  const auto late = search(false);
  ASSERT_GE(reference.size(), 4u) << "the search reads the system table and a table entry in boot memory";
  for (const auto &a : reference) EXPECT_NE(a.find("(boot+"), std::string::npos) << a;
  EXPECT_EQ(late, reference);
}

// The compiler's own helpers, on the real image (the host build uses the C library's).
// The string routines read whole aligned words: a string whose zero byte is the last
// byte of simulated memory, at every alignment and length, is measured, printed and
// used as the format without a read past it (the emulator stops the run at the first one).
TEST_F(RealImage, StringsEndingAtTheEndOfMemoryAreReadNoFurther) {
  TestSession s(Scenario{}, EngineKind::Image);
  sim::Platform &p = s.platform();
  const uint64_t end = p.boot().base + p.boot().size;
  const uint64_t buffer = p.AllocBoot(256), formats = p.AllocBoot(16);
  std::memcpy(p.Host(formats, 8), "%a\0%-30a", 9);
  for (size_t length = 0; length <= 20; ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    const std::string text = std::string("abcdefghijklmnopqrst").substr(0, length);
    const uint64_t at = end - length - 1;
    std::memcpy(p.Host(at, length + 1), text.c_str(), length + 1);
    EXPECT_EQ(s.Call("AsciiStrLen", {at}), length);
    EXPECT_EQ(s.Call("AsciiSPrint", {buffer, 256, formats, at}), length);
    EXPECT_EQ(std::string(p.HostAs<char>(buffer)), text);
    EXPECT_EQ(s.Call("AsciiSPrint", {buffer, 256, formats + 3, at}), 30u);
    EXPECT_EQ(std::string(p.HostAs<char>(buffer)), text + std::string(30 - length, ' '));
    // Cut by the room left, one character short of the string.
    if (length > 0) {
      EXPECT_EQ(s.Call("AsciiSPrint", {buffer, length, formats, at}), length - 1);
      EXPECT_EQ(std::string(p.HostAs<char>(buffer)), text.substr(0, length - 1));
    }
    // The same text as the format, and with a line feed for its last character.
    EXPECT_EQ(s.Call("AsciiSPrint", {buffer, 256, at}), length);
    EXPECT_EQ(std::string(p.HostAs<char>(buffer)), text);
    if (length > 0) {
      *p.HostAs<char>(end - 2) = '\n';
      EXPECT_EQ(s.Call("AsciiSPrint", {buffer, 256, at}), length + 1);
      EXPECT_EQ(std::string(p.HostAs<char>(buffer)), text.substr(0, length - 1) + "\r\n");
    }
  }
}

TEST_F(RealImage, IntrinsicsCopyFillMoveAndCompare) {
  TestSession s(Scenario{}, EngineKind::Image);
  sim::Platform &p = s.platform();
  const uint64_t a = p.AllocSmmCore(64), b = p.AllocSmmCore(64);
  uint8_t *ha = p.HostAs<uint8_t>(a), *hb = p.HostAs<uint8_t>(b);
  auto fill = [](uint8_t *h, const char *text) { memcpy(h, text, strlen(text) + 1); };
  auto text = [](const uint8_t *h) { return std::string(reinterpret_cast<const char *>(h)); };

  fill(ha, "abcdefghij");
  EXPECT_EQ(s.Call("memset", {a + 1, 0x17A, 3}), a + 1);
  EXPECT_EQ(text(ha), "azzzefghij") << "only the low byte of the value, only Length bytes";
  EXPECT_EQ(s.Call("memset", {a, 'q', 0}), a);
  EXPECT_EQ(text(ha), "azzzefghij");

  fill(ha, "0123456789");
  fill(hb, "..........");
  EXPECT_EQ(s.Call("memcpy", {b + 2, a, 5}), b + 2);
  EXPECT_EQ(text(hb), "..01234...");

  struct Move {
    uint64_t to, from, length;
    const char *result;
  };
  for (const Move &m : {Move{.to = 2, .from = 0, .length = 8, .result = "0101234567"},
                        Move{.to = 0, .from = 2, .length = 8, .result = "2345678989"},
                        Move{.to = 3, .from = 3, .length = 4, .result = "0123456789"},
                        Move{.to = 5, .from = 0, .length = 0, .result = "0123456789"}}) {
    fill(ha, "0123456789");
    EXPECT_EQ(s.Call("memmove", {a + m.to, a + m.from, m.length}), a + m.to);
    EXPECT_EQ(text(ha), m.result) << "memmove(+" << m.to << ", +" << m.from << ", " << m.length << ")";
  }

  fill(ha, "same\x01tail");
  fill(hb, "same\xFFtail");
  auto cmp = [&](uint64_t x, uint64_t y, uint64_t n) { return int32_t(uint32_t(s.Call("memcmp", {x, y, n}))); };
  EXPECT_EQ(cmp(a, b, 4), 0);
  EXPECT_EQ(cmp(a, b, 0), 0);
  EXPECT_EQ(cmp(a, b, 9), 0x01 - 0xFF) << "bytes compare as unsigned";
  EXPECT_EQ(cmp(b, a, 9), 0xFF - 0x01);
}

TEST_F(RealImage, VariantsBootLikeTheirHostBuilds) {
  for (const char *variant : {"noassert", "leveldefault"}) {
    SCOPED_TRACE(variant);
    RunBothWays(
        Scenario{}, [](Session &s) { EXPECT_EQ(s.Boot(), EFI_SUCCESS); }, variant);
  }
}

}  // namespace
}  // namespace vantrel::test
