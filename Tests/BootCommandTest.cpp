// `vantrel boot` on the command line: what it refuses (exit 2, with a message saying
// why) and how it ends a run that cannot complete (exit 3, with a report of how far the
// module got).
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "SessionHelpers.h"

namespace vantrel::test {
namespace {

RunResult Boot(const std::string &arguments) { return RunCommand(kVantrel + " boot " + arguments); }

TEST(BootCommand, RefusesBadOptionsWithExitTwo) {
  const std::string halt_image = Session::DefaultImagePath("halt");
  struct Case {
    std::string arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"--tsc-hz 0777", "--tsc-hz: '0777' is not a number: a decimal number does not start with 0"},
      {"--tsc-hz +5", "'+5' is not a number"},
      {"--tsc-hz 0x", "'0x' is not a number"},
      {"--platform-mode 0x1G", "'0x1G' is not a number"},
      {"--tsc-hz 18446744073709551616", "--tsc-hz: '18446744073709551616' does not fit 64 bits"},
      {"--tsc-hz 10000000001", "--tsc-hz: 10000000001 is out of range (0 to 10000000000)"},
      {"--cmos 0x6F=0400", "CMOS value: '0400' is not a number"},
      {"--smram-ranges 0", "--smram-ranges: 0 is out of range (1 to 4)"},
      {"--smram-ranges 5", "--smram-ranges: 5 is out of range (1 to 4)"},
      {"--rate 9600 --rate 115200", "--rate is given twice"},
      {"--tsc-hz=1000 --tsc-hz 1000", "--tsc-hz is given twice"},
      {"--cmos 0x6F=1 --cmos 111=2", "--cmos: byte 111 is given twice"},
      {"--fail SmmLocateProtocol=EFI_NOT_FOUND --fail SmmLocateProtocol=1", "--fail: SmmLocateProtocol is given twice"},
      {"--fail SmmInstallProtocolInterface=EFI_BOGUS",
       "--fail: unknown status name 'EFI_BOGUS'; valid names: EFI_SUCCESS, EFI_WARN_UNKNOWN_GLYPH,"},
      {"--variant halt --image " + Session::DefaultImagePath(),
       "is not the image of variant halt (" + halt_image + "); give --variant halt --image " + halt_image},
      {"--image /", "/: is a directory"},
      {"--image /dev/zero", "/dev/zero: not a regular file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments);
    const RunResult r = Boot(c.arguments);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("status:"), std::string::npos) << "nothing ran\n" << r.output;
  }
  // The status list names what --fail takes, constants and warnings alike.
  const RunResult r = Boot("--fail SmmInstallProtocolInterface=Bogus");
  for (const char *name : {"EFI_DEVICE_ERROR", "EFI_TIMEOUT", "EFI_WARN_STALE_DATA", "EFI_HTTP_ERROR"})
    EXPECT_NE(r.output.find(name), std::string::npos) << name << "\n" << r.output;
}

TEST(BootCommand, AcceptsWhatTheRefusalsLeaveOpen) {
  struct Case {
    std::string arguments;
    std::string shows;
  };
  const std::vector<Case> cases = {
      {"--tsc-hz 0x1F4 --smram-ranges 1 --platform-mode 0", "(TSC 500 Hz)"},
      {"--fail SmmInstallProtocolInterface=EFI_TIMEOUT --fail SmmLocateProtocol=0x800000000000000E",
       "status: Time out (0x8000000000000012)"},
      {"--cmos 0x6F=0x06 --cmos 0x7A=0xFF", "9600 bit/s"},
      {"--trace --trace", "trace (time in µs from the entry call):"},
      {"--variant halt --image " + Session::DefaultImagePath("halt"), "(emulated image, variant halt)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments);
    const RunResult r = Boot(c.arguments);
    EXPECT_NE(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(c.shows), std::string::npos) << r.output;
  }
}

// The report's "stopped in:" line with every offset and address written N.
std::string StoppedIn(const std::string &output) {
  const auto at = output.find("stopped in: ");
  if (at == std::string::npos) return "";
  std::string line = output.substr(at, output.find('\n', at) - at), out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line.compare(i, 2, "0x") == 0) {
      out += "N";
      for (i += 2; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])); ++i) {
      }
      --i;
    } else {
      out += line[i];
    }
  }
  return out;
}

// An assertion in the halt variant never returns: the run is ended where it loops, with
// the call chain that led there, what the UARTs received up to there and, with --trace,
// the trace with its repeats folded. Host build and image alike.
TEST(BootCommand, HungRunEndsWithAReportAndExitThree) {
  struct Case {
    const char *engine;
    std::string arguments;
    const char *stopped_in;
  };
  const std::vector<Case> cases = {
      {"host build", "--variant halt --hob none --trace",
       "stopped in: CpuDeadLoop+N, called from DebugAssert+N, GetHobList+N, SmmHobLibConstructor+N"},
      {"emulated image", "--variant halt --hob none --trace --image " + Session::DefaultImagePath("halt"),
       "stopped in: N (image+N, CpuDeadLoop+N), called from DebugAssert+N, GetHobList+N, SmmHobLibConstructor+N, "
       "RunLibraryConstructors+N, ImageEntryPoint+N"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.engine);
    const RunResult r = Boot(c.arguments);
    EXPECT_EQ(r.status, 3) << r.output.substr(0, 4000);
    for (const std::string &part :
         {std::string("the run could not complete: "),
          std::string("the module is stuck: the same access 1000000 times in a row (cpu  pause)"),
          std::string("UART primary 0x3F8"),
          std::string("| ASSERT [Vantrel] SmmHobLib(49): !(((INTN)(RETURN_STATUS)(Status)) < 0)"),
          std::string("UART secondary 0x2F8"), std::string("trace (time in µs from the entry call):"),
          std::string("  cpu  pause  ×1000000, 100 ms")})
      EXPECT_NE(r.output.find(part), std::string::npos) << part << "\n" << r.output.substr(0, 4000);
    EXPECT_EQ(StoppedIn(r.output), c.stopped_in) << r.output.substr(0, 4000);
    EXPECT_EQ(r.output.find("status:"), std::string::npos) << "no status: the entry point never returned";
    EXPECT_LT(r.output.size(), 2'000'000u) << "the halt loop is one line of the trace";
  }
}

// A pointer the platform hands back that points nowhere: the module's read through it
// faults. Both engines end the run with a report of where it stopped and what the UARTs
// hold, exit 3 (the host build used to die of the signal, exit 139, without a word).
TEST(BootCommand, FaultingRunEndsWithAReportAndExitThree) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"",
       "the run could not complete: host build: the module faulted: segmentation fault, read at 0x1008, "
       "outside simulated memory"},
      {" --image " + Session::DefaultImagePath(), "8-byte read at 0x1008, outside simulated memory"},
  };
  for (const auto &[image, fault] : cases) {
    SCOPED_TRACE(image);
    const RunResult r = Boot("--fail 'LocateProtocol#1=Success,0x1000'" + image);
    EXPECT_EQ(r.status, 3) << r.output;
    for (const std::string &part :
         {fault, std::string("SmmServicesTableLibConstructor+0x"), std::string("UART primary 0x3F8: 115200 bit/s"),
          std::string("figures: 62 port accesses")})
      EXPECT_NE(r.output.find(part), std::string::npos) << part << "\n" << r.output;
  }
  const RunResult host = Boot("--fail 'LocateProtocol#1=Success,0x1000'");
  EXPECT_NE(host.output.find("stopped in: SmmServicesTableLibConstructor+0x"), std::string::npos) << host.output;
  EXPECT_NE(host.output.find(", called from RunLibraryConstructors+0x"), std::string::npos) << host.output;
}

}  // namespace
}  // namespace vantrel::test
