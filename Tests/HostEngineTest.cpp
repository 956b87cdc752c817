// The host engine's own safety: each copy of the module is loaded from a private file
// no other program can name, and a module that reads or writes where it must not ends
// its run with a report of where, instead of taking the process down.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "HostModule.h"
#include "SessionHelpers.h"

namespace vantrel::test {
namespace {

// The message and the stopping place of a call that must fail.
RunError StoppedRun(Session &s, const std::string &function, const std::vector<uint64_t> &args) {
  try {
    s.Call(function, args);
  } catch (const RunError &e) {
    return e;
  }
  ADD_FAILURE() << function << " returned";
  return RunError("", "");
}

// A read past the end of a region lands on the inaccessible page after it, a write to
// an address nothing maps faults too; the session stays usable for reading what the
// run left.
TEST(HostEngine, AccessPastARegionOrToNowhereEndsTheRunNamingTheFunction) {
  Session s(sim::Scenario{}, EngineKind::Host);
  const auto &smram = s.platform().smram();
  const auto &boot = s.platform().boot();
  const uint64_t guid = s.platform().AllocBoot(16);
  struct Case {
    std::string function;
    std::vector<uint64_t> args;
    std::string message;
    std::string where;  // how the stopping place starts
  };
  // ZeroMem hands its work to the C library's memset by a tail call: no module frame is
  // left to name.
  const std::vector<Case> cases = {
      {"CompareGuid",
       {smram.base + smram.size - 8, guid},
       "host build: the module faulted: segmentation fault, read at " + sim::Hex(smram.base + smram.size) +
           " (past the end of SMRAM)",
       "CompareGuid+0x"},
      {"ZeroMem",
       {boot.base + boot.size - 4, 8},
       "host build: the module faulted: segmentation fault, write at " + sim::Hex(boot.base + boot.size) +
           " (past the end of boot)",
       ""},
      {"ZeroMem",
       {0x10, 8},
       "host build: the module faulted: segmentation fault, write at 0x10, outside simulated memory",
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.function);
    const RunError e = StoppedRun(s, c.function, c.args);
    EXPECT_EQ(std::string(e.what()), c.message);
    EXPECT_EQ(e.where.substr(0, c.where.size()), c.where);
    if (c.where.empty()) {
      EXPECT_EQ(e.where, "");
    }
  }
  EXPECT_EQ(s.Call("CompareGuid", {guid, guid}), 1u) << "calls after a fault run as before";
}

// No copy of the module is written under a name: a link planted where copies used to go
// ($TMPDIR/vantrel-PID-N.so) is not followed, and the directory stays as it was.
TEST(HostModule, CopiesGoToNoNamedFile) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vantrel-copies-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path target = dir / "target";
  { std::ofstream(target) << "planted"; }
  for (int n = 0; n < 4; ++n)
    std::filesystem::create_symlink(target,
                                    dir / ("vantrel-" + std::to_string(getpid()) + "-" + std::to_string(n) + ".so"));
  const char *saved = std::getenv("TMPDIR");
  const std::string saved_value = saved ? saved : "";
  setenv("TMPDIR", dir.c_str(), 1);
  {
    HostModule first, second;
    EXPECT_NE(first.Symbol("SerialPortWrite"), second.Symbol("SerialPortWrite")) << "two copies, each its own";
    EXPECT_EQ(first.Locate(first.Symbol("SerialPortWrite")), "SerialPortWrite+0x0");
    EXPECT_EQ(second.Locate(first.Symbol("SerialPortWrite")), "") << "each copy names its own code only";
  }
  if (saved)
    setenv("TMPDIR", saved_value.c_str(), 1);
  else
    unsetenv("TMPDIR");
  size_t entries = 0;
  for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 5u);
  const std::vector<uint8_t> planted = ReadBytes(target);
  EXPECT_EQ(std::string(planted.begin(), planted.end()), "planted");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::test
