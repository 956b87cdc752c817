// Small helpers the test suites share: boards, strings placed in simulated memory, what
// the UARTs and the debug message provider received, the console start-up steps, trace
// slices and file bytes.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "DebugProvider.h"
#include "Guids.h"
#include "TestSession.h"
#include "Sim/Uart16550.h"

namespace vantrel::test {

using namespace vantrel::runner;
using namespace vantrel::host;

// The small driver image the image engine and PE reader tests load.
inline const std::string kFixture = std::string(VANTREL_FIXTURE_DIR) + "/EngineFixture.efi";

inline const EFI_GUID kHobListGuid = EFI_HOB_LIST_GUID;
inline const EFI_GUID kFrequencyGuid = PERFORMANCE_COUNTER_FREQUENCY_HOB_GUID;

// ---- boards ----

// CMOS bytes 0x7A..0x7D hold the console error level, least significant byte first.
constexpr uint8_t kCmosConsoleLevel = 0x7A;

// The default board with these four bytes as the console level.
inline sim::Scenario WithCmosLevel(const std::array<uint8_t, 4> &bytes) {
  sim::Scenario scenario;
  for (unsigned i = 0; i < 4; ++i) scenario.cmos[uint8_t(kCmosConsoleLevel + i)] = bytes[i];
  return scenario;
}

// A board with or without a debug message provider (admitting `provider_mask`) and with
// `console_level` in CMOS.
inline sim::Scenario Board(bool provider, uint32_t provider_mask, uint32_t console_level) {
  sim::Scenario scenario = WithCmosLevel({uint8_t(console_level), uint8_t(console_level >> 8),
                                          uint8_t(console_level >> 16), uint8_t(console_level >> 24)});
  scenario.provider.present = provider;
  scenario.provider.level_mask = provider_mask;
  return scenario;
}

// ---- the session's memory and parts ----

// A zero-terminated string in simulated memory, at a module address.
inline uint64_t Text(Session &s, const std::string &text) {
  uint64_t address = s.platform().AllocBoot(text.size() + 1);
  std::memcpy(s.platform().Host(address, text.size() + 1), text.c_str(), text.size() + 1);
  return address;
}

inline sim::DebugProvider &Provider(Session &s) {
  return *s.platform().FindPart<sim::DebugProvider>(sim::DebugProvider::kPartName);
}

inline sim::UartPart *Uarts(Session &s) { return s.platform().FindPart<sim::UartPart>(sim::UartPart::kPartName); }

// What UART `uart` (0 at 0x3F8, 1 at 0x2F8) has put on its line so far.
inline std::string Console(Session &s, int uart = 0) {
  auto bytes = Uarts(s)->uart(uart).LineBytes();
  return std::string(bytes.begin(), bytes.end());
}

// The console and the table pointers, as start-up steps 2 to 4 leave them, without the
// module's own messages: the next message is the first one the module routes.
inline void StartConsoleAndTables(Session &s) {
  sim::Platform &p = s.platform();
  ASSERT_EQ(s.Call("BaseDebugLibSerialPortConstructor"), EFI_SUCCESS);
  ASSERT_EQ(s.Call("UefiBootServicesTableLibConstructor", {p.image_handle(), p.system_table()}, true), EFI_SUCCESS);
  ASSERT_EQ(s.Call("SmmServicesTableLibConstructor", {p.image_handle(), p.system_table()}, true), EFI_SUCCESS);
}

// "File(line)" of every assertion line in console text, in order.
inline std::vector<std::string> AssertSites(const std::string &text) {
  static const std::regex line(R"(ASSERT \[Vantrel\] (\w+)\((\d+)\): )");
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
    out.push_back((*it)[1].str() + "(" + (*it)[2].str() + ")");
  return out;
}

// ---- traces and files ----

// The trace entries recorded from position `mark` on.
inline std::vector<sim::TraceEntry> TraceSince(Session &s, size_t mark) {
  const auto &t = s.platform().machine().Trace();
  return std::vector<sim::TraceEntry>(t.begin() + long(std::min(mark, t.size())), t.end());
}

// Expected accesses, one line each, built up from parts.
using Lines = std::vector<std::string>;

inline std::string Compact(const sim::TraceEntry &e) {
  char buf[96];
  switch (e.kind) {
    case sim::TraceKind::IoRead:
    case sim::TraceKind::IoWrite:
      snprintf(buf, sizeof(buf), "%c %X %02X", e.kind == sim::TraceKind::IoRead ? 'r' : 'w', unsigned(e.address),
               unsigned(e.value));
      return buf;
    case sim::TraceKind::MmioRead:
    case sim::TraceKind::MmioWrite:
      snprintf(buf, sizeof(buf), "%s %llX %02llX", e.kind == sim::TraceKind::MmioRead ? "rm" : "wm",
               (unsigned long long)e.address, (unsigned long long)e.value);
      return buf;
    default: return e.ToString();
  }
}

inline bool IsLsrRead(const sim::TraceEntry &e) {
  return e.kind == sim::TraceKind::IoRead && e.reg == sim::Register::UartLsr;
}

// Accesses from `mark` on, compactly ("w 3FB 80", "r 3FD 60", "rm 800000FC 04"). A run
// of two or more identical LSR reads becomes one line ending in "+": how long a drain
// takes is the model's business, checked on its own below.
inline Lines PortTrace(Session &s, size_t mark) {
  Lines out;
  const auto &trace = s.platform().machine().Trace();
  for (size_t i = mark; i < trace.size(); ++i) {
    const std::string line = Compact(trace[i]);
    for (uint32_t k = 0; k < trace[i].count; ++k) {
      if (IsLsrRead(trace[i]) && !out.empty() && (k > 0 || (i > mark && IsLsrRead(trace[i - 1]))) &&
          (out.back() == line || out.back() == line + "+")) {
        if (out.back() == line) out.back() += "+";
        continue;
      }
      out.push_back(line);
    }
  }
  return out;
}

inline Lines Concat(Lines a, const Lines &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The whole file, empty when it cannot be read.
inline std::vector<uint8_t> ReadBytes(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- command-line tools ----

inline const std::string kVantrel = std::string(VANTREL_BUILD_DIR) + "/vantrel";
inline const std::string kPackageTool = std::string(VANTREL_BUILD_DIR) + "/vantrel-package";
inline const std::string kBoardTool = std::string(VANTREL_BUILD_DIR) + "/vantrel-board";

struct RunResult {
  int status;          // exit status, -1 when the command did not exit normally
  std::string output;  // stdout and stderr together
};

// Runs a shell command line and collects its output and exit status.
inline RunResult RunCommand(const std::string &command) {
  RunResult r{-1, ""};
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buffer;
  std::size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), p)) > 0) r.output.append(buffer.data(), n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace vantrel::test
