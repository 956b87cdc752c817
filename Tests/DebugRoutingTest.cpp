// Routing of debug messages to the debug message protocol and the serial console:
// which sink gets a message, in which order, formatted how often; the protocol client
// underneath; and the four trace lines of a full start on both sinks.
//
// The module's headers first: Base.h defines NULL its own way.
#include "Library/DebugLib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "BothEngines.h"
#include "SessionHelpers.h"

namespace vantrel::test {
namespace {

using Slot = sim::DebugProvider::Slot;

// Calls of a service from trace position `from` on.
size_t CountFrom(const std::vector<sim::TraceEntry> &trace, size_t from, sim::ServiceId service) {
  size_t n = 0;
  for (size_t i = from; i < trace.size(); ++i)
    if (trace[i].kind == sim::TraceKind::Call && trace[i].service == service) n += trace[i].count;
  return n;
}
// Every message looks the debug message protocol up.
constexpr sim::ServiceId kProtocolLookup = sim::ServiceId::SmmLocateProtocol;

// Position of the first console-level read (index 0x7A written to port 0x70), or npos.
size_t CmosLevelRead(const std::vector<sim::TraceEntry> &trace, size_t from) {
  for (size_t i = from; i < trace.size(); ++i)
    if (trace[i].kind == sim::TraceKind::IoWrite && trace[i].reg == sim::Register::CmosIndex && trace[i].value == 0x7A)
      return i;
  return std::string::npos;
}

// Data bytes written to the primary UART before trace position `before`.
size_t Uart0BytesBefore(const std::vector<sim::TraceEntry> &trace, size_t before) {
  size_t n = 0;
  for (size_t i = 0; i < before && i < trace.size(); ++i)
    if (trace[i].IsTransmit() && trace[i].unit == 0) n += trace[i].count;
  return n;
}

TEST(DebugLevels, EnableChecksOverConstants) {
  EXPECT_TRUE(DebugAssertEnabled());
  EXPECT_TRUE(DebugPrintEnabled());
  EXPECT_TRUE(DebugPrintLevelEnabled(DEBUG_VERBOSE));
  EXPECT_TRUE(DebugPrintLevelEnabled(DEBUG_ERROR | (1ull << 40)));
  EXPECT_FALSE(DebugPrintLevelEnabled(1ull << 32));
  EXPECT_FALSE(DebugPrintLevelEnabled(0xFFFFFFFF00000000ull));
  EXPECT_FALSE(DebugPrintLevelEnabled(0));
}

struct RouteCase {
  const char *name;
  uint64_t level;
  bool provider;
  uint32_t provider_mask;
  uint32_t console_level;
  bool to_provider, to_console;
};

// Each case is the first message after start-up. Its text carries a "%a" argument that
// the test rewrites (gen0 -> gen1) while the protocol's WriteMessage runs: a console
// line that was formatted again after the protocol was served would show gen1.
TEST(DebugRouting, MessageReachesTheSinksItsLevelAdmits) {
  constexpr uint32_t kErrorInfo = uint32_t(DEBUG_ERROR | DEBUG_INFO);
  const RouteCase cases[] = {
      {.name = "info, no provider, console error|info",
       .level = DEBUG_INFO,
       .provider = false,
       .provider_mask = 0,
       .console_level = kErrorInfo,
       .to_provider = false,
       .to_console = true},
      {.name = "verbose, provider mask 0, console error|info",
       .level = DEBUG_VERBOSE,
       .provider = true,
       .provider_mask = 0,
       .console_level = kErrorInfo,
       .to_provider = false,
       .to_console = false},
      {.name = "info, provider and console both admit",
       .level = DEBUG_INFO,
       .provider = true,
       .provider_mask = 0xFFFFFFFF,
       .console_level = kErrorInfo,
       .to_provider = true,
       .to_console = true},
      {.name = "only the protocol admits",
       .level = DEBUG_INFO,
       .provider = true,
       .provider_mask = uint32_t(DEBUG_INFO),
       .console_level = uint32_t(DEBUG_ERROR),
       .to_provider = true,
       .to_console = false},
      {.name = "neither: no provider, console level 0",
       .level = DEBUG_INFO,
       .provider = false,
       .provider_mask = 0,
       .console_level = 0,
       .to_provider = false,
       .to_console = false},
      {.name = "level above bit 31",
       .level = 1ull << 32,
       .provider = true,
       .provider_mask = 0xFFFFFFFF,
       .console_level = 0xFFFFFFFF,
       .to_provider = false,
       .to_console = false},
      {.name = "one shared bit of several",
       .level = DEBUG_ERROR | DEBUG_VERBOSE,
       .provider = true,
       .provider_mask = uint32_t(DEBUG_VERBOSE),
       .console_level = uint32_t(DEBUG_ERROR),
       .to_provider = true,
       .to_console = true},
      {.name = "high bits plus info",
       .level = (1ull << 40) | DEBUG_INFO,
       .provider = true,
       .provider_mask = uint32_t(DEBUG_INFO),
       .console_level = uint32_t(DEBUG_INFO),
       .to_provider = true,
       .to_console = true},
  };
  const std::string expected = "route gen0 42\r\n";
  for (const RouteCase &c : cases) {
    SCOPED_TRACE(c.name);
    vantrel::test::RunBothWays(Board(c.provider, c.provider_mask, c.console_level), [&](Session &s) {
      StartConsoleAndTables(s);
      const uint64_t format = Text(s, "route %a %d\n"), generation = Text(s, "gen0");
      Provider(s).OnCall([&s, generation](const sim::DebugProvider::Call &call) {
        if (call.slot == Slot::WriteMessage) std::memcpy(s.platform().Host(generation, 5), "gen1", 5);
      });
      const auto &trace = s.platform().machine().Trace();
      const size_t mark = s.platform().machine().TraceSize();

      s.Call("DebugPrint", {c.level, format, generation, 42});

      // The protocol: asked for its mask (index 0) on every message, then given the text.
      const auto &calls = Provider(s).Calls();
      if (c.provider) {
        ASSERT_EQ(calls.size(), c.to_provider ? 2u : 1u);
        EXPECT_EQ(calls[0].slot, Slot::GetLevelMask);
        EXPECT_EQ(calls[0].index, 0);
        if (c.to_provider) {
          EXPECT_EQ(calls[1].slot, Slot::WriteMessage);
          EXPECT_EQ(calls[1].message, expected);
          EXPECT_EQ(calls[1].length, expected.size());
        }
      } else {
        EXPECT_TRUE(calls.empty());
      }
      EXPECT_EQ(CountFrom(trace, mark, kProtocolLookup), c.to_provider ? 2u : 1u) << "one lookup per client call";

      // The console: the same buffer, on both UARTs.
      EXPECT_EQ(Console(s, 0), c.to_console ? expected : "");
      EXPECT_EQ(Console(s, 1), c.to_console ? expected : "");

      // The console level is asked for after the protocol, for every message.
      const size_t level_read = CmosLevelRead(trace, mark);
      ASSERT_NE(level_read, std::string::npos) << "the console level was not queried";
      if (!calls.empty()) {
        EXPECT_GT(level_read, calls.back().trace_index);
      }
      if (c.to_provider && c.to_console) {
        EXPECT_EQ(Uart0BytesBefore(trace, calls[1].trace_index), 0u) << "the protocol is served first";
      }
    });
  }
}

// A message that no sink admits is never formatted, so none of its arguments is read:
// a "%a" string inside the PCI Express window would show as MMIO reads (and is no host
// memory at all for the host build).
TEST(DebugRouting, MessageNoSinkAdmitsReadsNoArgument) {
  RunBothWays(Board(true, 0, uint32_t(DEBUG_ERROR | DEBUG_INFO)), [](Session &s) {
    StartConsoleAndTables(s);
    const uint64_t format = Text(s, "window %a\n");
    const size_t mark = s.platform().machine().TraceSize();
    s.Call("DebugPrint", {DEBUG_VERBOSE, format, 0x80001000});
    for (const auto &e : TraceSince(s, mark)) EXPECT_NE(e.kind, sim::TraceKind::MmioRead) << e.ToString();
    EXPECT_EQ(Console(s), "");
    EXPECT_TRUE(Provider(s).Messages().empty());
  });
}

// The simulator sees every message at the library's entry, with the level and format
// the module passed and the text they make, whether a sink takes it or not; where one
// does, the text is what the module's formatter made of them.
TEST(DebugRouting, EveryMessageIsSeenAtTheLibrarysEntry) {
  for (uint32_t console_level : {0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(console_level ? "admitted" : "filtered");
    RunBothWays(Board(false, 0, console_level), [&](Session &s) {
      StartConsoleAndTables(s);
      const auto &messages = s.platform().machine().Messages();
      const size_t before = messages.size();
      const uint64_t format = Text(s, "[%a] %r %-4x|%05d%%\n");
      s.Call("DebugPrint", {DEBUG_VERBOSE, format, Text(s, "Mod"), EFI_DEVICE_ERROR, 0x2A, 0xFFFFFFFB});
      ASSERT_EQ(messages.size(), before + 1);
      EXPECT_EQ(messages.back().level, DEBUG_VERBOSE);
      EXPECT_EQ(messages.back().format, "[%a] %r %-4x|%05d%%\n");
      EXPECT_EQ(messages.back().text, "[Mod] Device Error 2a  |-0005%\n");
      EXPECT_EQ(Console(s), console_level ? "[Mod] Device Error 2a  |-0005%\r\n" : "");
    });
  }
}

TEST(DebugRouting, LongMessageIsCutTo255OnBothSinks) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += char('A' + i % 26);
  vantrel::test::RunBothWays(Board(true, 0xFFFFFFFF, 0xFFFFFFFF), [&](Session &s) {
    StartConsoleAndTables(s);
    s.Call("DebugPrint", {DEBUG_INFO, Text(s, text)});
    const std::string cut = text.substr(0, 255);
    ASSERT_EQ(Provider(s).Count(Slot::WriteMessage), 1u);
    EXPECT_EQ(Provider(s).Calls().back().message, cut);
    EXPECT_EQ(Provider(s).Calls().back().length, 255u);
    EXPECT_EQ(Console(s, 0), cut);
    EXPECT_EQ(Console(s, 1), cut);
  });
}

// The provider gets the formatter's count, the console the string's length: a "%c" of
// 0 ends the string but not the count.
TEST(DebugRouting, ProviderGetsTheCountConsoleTheStringLength) {
  vantrel::test::RunBothWays(Board(true, 0xFFFFFFFF, 0xFFFFFFFF), [&](Session &s) {
    StartConsoleAndTables(s);
    s.Call("DebugPrint", {DEBUG_INFO, Text(s, "ab%cde\n"), 0});
    ASSERT_EQ(Provider(s).Count(Slot::WriteMessage), 1u);
    EXPECT_EQ(Provider(s).Calls().back().length, 7u);
    EXPECT_EQ(Provider(s).Calls().back().message, std::string("ab\0de\r\n", 7));
    EXPECT_EQ(Console(s, 0), "ab");
    EXPECT_EQ(Console(s, 1), "ab");
  });
}

TEST(DebugRouting, ProviderInstalledLaterIsUsedFromTheNextMessage) {
  vantrel::test::RunBothWays(Board(false, 0xFFFFFFFF, 0xFFFFFFFF), [&](Session &s) {
    StartConsoleAndTables(s);
    s.Call("DebugPrint", {DEBUG_INFO, Text(s, "early\n")});
    EXPECT_TRUE(Provider(s).Calls().empty());
    ASSERT_EQ(Provider(s).Install(), EFI_SUCCESS);
    s.Call("DebugPrint", {DEBUG_INFO, Text(s, "late %d\n"), 7});
    EXPECT_EQ(Provider(s).Messages(), std::vector<std::string>{"late 7\r\n"});
    EXPECT_EQ(Console(s, 0), "early\r\nlate 7\r\n");
  });
}

TEST(DebugRouting, TraceLinesGoThroughThePrintCheckAndRouting) {
  // Console level error|info, no provider.
  vantrel::test::RunBothWays(Board(false, 0, uint32_t(DEBUG_ERROR | DEBUG_INFO)), [&](Session &s) {
    StartConsoleAndTables(s);
    const uint64_t tag = Text(s, "XELOR_SMM"), name = Text(s, "XelorSmm4v0EntryPoint");
    const auto &trace = s.platform().machine().Trace();
    size_t mark = s.platform().machine().TraceSize();
    // Verbose passes both print checks and reaches routing, which sends nothing.
    s.Call("TraceBegin", {DEBUG_VERBOSE, tag, name});
    EXPECT_EQ(CountFrom(trace, mark, kProtocolLookup), 1u);
    EXPECT_NE(CmosLevelRead(trace, mark), std::string::npos);
    EXPECT_EQ(Console(s, 0), "");

    s.Call("TraceBegin", {DEBUG_INFO, tag, name});
    s.Call("TraceEnd", {DEBUG_INFO, tag, name, EFI_NOT_FOUND});
    s.Call("TraceEnd", {DEBUG_ERROR, tag, name, EFI_SUCCESS});
    const std::string lines =
        "[XELOR_SMM] XelorSmm4v0EntryPoint BEGIN\r\n"
        "[XELOR_SMM] XelorSmm4v0EntryPoint END (Not Found)\r\n"
        "[XELOR_SMM] XelorSmm4v0EntryPoint END (Success)\r\n";
    EXPECT_EQ(Console(s, 0), lines);
    EXPECT_EQ(Console(s, 1), lines);
  });
}

// The constructor brings up the console and nothing else: no console level, no lookup.
TEST(DebugRouting, ConstructorOnlyInitializesTheConsole) {
  vantrel::test::RunBothWays(Board(true, 0xFFFFFFFF, 0xFFFFFFFF), [&](Session &s) {
    EXPECT_EQ(s.Call("BaseDebugLibSerialPortConstructor"), EFI_SUCCESS);
    const auto &trace = s.platform().machine().Trace();
    EXPECT_EQ(CmosLevelRead(trace, 0), std::string::npos);
    EXPECT_EQ(CountFrom(trace, 0, sim::ServiceId::SmmLocateProtocol), 0u);
    EXPECT_EQ(Uarts(s)->uart(0).divisor(), 1);
    EXPECT_EQ(*s.Variable<BOOLEAN>("mDebugLevelFromCmos"), FALSE);
  });
}

TEST(DebugMessageClient, NoTableNoProtocolAndProvider) {
  // Before the SMM system table pointer is set: answered as if no protocol were there,
  // without a call anywhere.
  vantrel::test::RunBothWays(Board(true, 0xFFFFFFFF, 0xFFFFFFFF), [&](Session &s) {
    ASSERT_EQ(*s.Variable<uint64_t>("gSmst"), 0u);
    const uint64_t text = Text(s, "abc");
    const size_t mark = s.platform().machine().TraceSize();
    EXPECT_EQ(uint32_t(s.Call("GetLevelMask", {0})), 0u);
    s.Call("WriteMessage", {text, 3});
    EXPECT_EQ(s.Call("ReportCheckpoint", {0xD4, 0x1234}), EFI_NOT_FOUND);
    EXPECT_EQ(s.platform().machine().TraceSize(), mark);
    EXPECT_TRUE(Provider(s).Calls().empty());
  });

  // Table set, no provider: one failed lookup per call, the lookup's status returned.
  vantrel::test::RunBothWays(Board(false, 0, 0), [&](Session &s) {
    StartConsoleAndTables(s);
    const sim::Machine &machine = s.platform().machine();
    const size_t mark = machine.TraceSize();
    const uint64_t events = machine.Events();
    const uint64_t text = Text(s, "abc");
    EXPECT_EQ(uint32_t(s.Call("GetLevelMask", {0})), 0u);
    s.Call("WriteMessage", {text, 3});
    EXPECT_EQ(s.Call("ReportCheckpoint", {0xD4, 0x1234}), EFI_NOT_FOUND);
    EXPECT_EQ(CountFrom(machine.Trace(), mark, kProtocolLookup), 3u);
    EXPECT_EQ(machine.Events() - events, 3u) << "nothing but the three lookups";
  });

  // With a provider: each slot gets exactly the operation's arguments.
  vantrel::test::RunBothWays(Board(true, 0x00400040, 0), [&](Session &s) {
    StartConsoleAndTables(s);
    const auto &trace = s.platform().machine().Trace();
    const size_t mark = s.platform().machine().TraceSize();
    const uint64_t text = Text(s, "abcdef");
    EXPECT_EQ(uint32_t(s.Call("GetLevelMask", {7})), 0x00400040u);
    s.Call("WriteMessage", {text, 4});
    EXPECT_EQ(s.Call("ReportCheckpoint", {0x5A, 0x1122334455667788ull}), EFI_SUCCESS);
    const auto &calls = Provider(s).Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].slot, Slot::GetLevelMask);
    EXPECT_EQ(calls[0].index, 7);
    EXPECT_EQ(calls[1].slot, Slot::WriteMessage);
    EXPECT_EQ(calls[1].message, "abcd");
    EXPECT_EQ(calls[1].length, 4u);
    EXPECT_EQ(calls[2].slot, Slot::ReportCheckpoint);
    EXPECT_EQ(calls[2].code, 0x5A);
    EXPECT_EQ(calls[2].value, 0x1122334455667788ull);
    EXPECT_EQ(CountFrom(trace, mark, kProtocolLookup), 3u) << "nothing is cached between calls";
  });
}

// A full start: the four trace lines on both UARTs, and on the provider, each line
// handed to the provider before its first byte reaches the console.
TEST(DebugRouting, FullStartReachesBothSinks) {
  const std::vector<std::string> all = {
      "[VANTREL] VantrelEntryPoint BEGIN\r\n",
      "[XELOR_SMM] XelorSmm4v0EntryPoint BEGIN\r\n",
      "[XELOR_SMM] XelorSmm4v0EntryPoint END (Success)\r\n",
      "[VANTREL] VantrelEntryPoint END (Success)\r\n",
  };
  const std::vector<std::string> vantrel_only = {all[0], all[3]};
  struct StartCase {
    const char *name;
    uint32_t level;  // console level and provider mask
    std::vector<std::string> lines;
  };
  const StartCase cases[] = {
      {"every level", 0xFFFFFFFF, all},
      {"verbose excluded", uint32_t(DEBUG_ERROR | DEBUG_INFO), vantrel_only},
  };
  for (const StartCase &c : cases) {
    SCOPED_TRACE(c.name);
    vantrel::test::RunBothWays(Board(true, c.level, c.level), [&](Session &s) {
      ASSERT_EQ(s.Boot(), EFI_SUCCESS);
      std::string joined;
      for (const auto &line : c.lines) joined += line;
      EXPECT_EQ(Console(s, 0), joined);
      EXPECT_EQ(Console(s, 1), joined);
      EXPECT_EQ(Provider(s).Messages(), c.lines);
      EXPECT_EQ(Provider(s).Count(Slot::GetLevelMask), 4u) << "every message asks the protocol";

      const auto &trace = s.platform().machine().Trace();
      size_t written = 0, line = 0;
      for (const auto &call : Provider(s).Calls()) {
        if (call.slot != Slot::WriteMessage) continue;
        EXPECT_EQ(Uart0BytesBefore(trace, call.trace_index), written) << "line " << line;
        written += c.lines[line++].size();
      }
    });
  }
}

}  // namespace
}  // namespace vantrel::test
