// The command lines of every tool (vantrel and its commands, vantrel-package,
// vantrel-board): --opt=value and --opt value alike, -h per command, --version, and
// the one table of exit statuses (0 success, 1 the module or file said no, 2 usage or
// refused input, 3 could not complete).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "SessionHelpers.h"

namespace vantrel::test {
namespace {

namespace fs = std::filesystem;

// Runs the built command-line tools as child commands and compares their exit status and output
// text with tables of expected results. Each test builds its command lines from the tool paths in
// SessionHelpers.h, the firmware and board paths below, and files the fixture writes, then passes
// them to RunCommand. The fixture makes its directory before each test and deletes it after, so no
// test depends on what another one left. Most checks look for a fragment of the output, so wording
// around the fragment may change but the fragment itself may not.
const std::string kImage = std::string(VANTREL_FIRMWARE_DIR) + "/Vantrel.efi";
const std::string kFfs = std::string(VANTREL_FIRMWARE_DIR) + "/Vantrel.ffs";
const std::string kBoards = std::string(VANTREL_SOURCE_DIR) + "/boards";

// A directory of its own for what a case writes, removed with the test.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    // Tests within one process share the name, which works because they run one after another and
    // TearDown empties it in between.
    dir_ = fs::temp_directory_path() / ("vantrel-cli-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The unnamed stream is destroyed at the end of the statement, so the file is flushed and
    // closed before a tool opens it. The setting has to stay on the first line, since the expected
    // message says bad.conf:1, and 9 has to stay outside 1..4.
    std::ofstream(dir_ / "bad.conf") << "PcdSerialRegisterStride = 9\n";
    std::ofstream(dir_ / "damaged.ffs") << "not a firmware file";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Only joins the name to the directory and creates nothing, which is what lets missing-dir/x.ffs
  // stand for an output whose parent directory does not exist.
  std::string Path(const std::string &name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(CommandLine, EveryToolExitsByTheOneTable) {
  struct Case {
    std::string command;
    int status;
    // A fragment that must occur anywhere in the output, not the whole of it.
    std::string shows;
  };
  // Options appear both as --opt=value and --opt value across the rows. The two status 3 write
  // failures need different obstacles: missing-dir is absent, giving "No such file or directory",
  // while bad.conf is a regular file used as a directory, giving "Not a directory".
  const std::vector<Case> cases = {
      {kVantrel + " boot", 0, "status: Success (0x0)"},
      {kVantrel + " boot --fail=SmmInstallProtocolInterface=EFI_DEVICE_ERROR", 1, "status: Device Error"},
      {kVantrel + " boot --rate 1234", 2, "--rate: 1234 is not one of 115200, 57600, 19200, 9600"},
      {kVantrel + " boot --no-such-option", 2, "unknown option '--no-such-option' (see vantrel boot --help)"},
      {kVantrel + " boot --image /nonexistent/Vantrel.efi", 2, "/nonexistent/Vantrel.efi: cannot open"},
      {kVantrel + " boot --variant halt --hob none", 3, "the run could not complete"},
      {kVantrel + " nonsense", 2, "unexpected argument 'nonsense'"},
      {kVantrel + " inspect " + kFfs, 0, ": OK"},
      {kVantrel + " inspect " + Path("damaged.ffs"), 1, "damaged.ffs: refused: "},
      {kVantrel + " inspect /nonexistent.efi", 2, "/nonexistent.efi: cannot open"},
      {kVantrel + " inspect", 2, "FILE is required"},
      {kVantrel + " symbol mSmmHobLibHobList --image=" + kImage, 0, "0x"},
      {kVantrel + " symbol NoSuchSymbol --image " + kImage, 1, "no symbol NoSuchSymbol in "},
      {kVantrel + " symbol mSmmHobLibHobList --image /nonexistent.efi", 2, "/nonexistent.efi: cannot open"},
      {kPackageTool + " --check=" + kFfs, 0, ": OK"},
      {kPackageTool + " --check " + Path("damaged.ffs"), 1, "damaged.ffs: "},
      {kPackageTool + " --frobnicate", 2, "unknown option '--frobnicate' (see vantrel-package --help)"},
      {kPackageTool + " --check /dev/zero", 2, "/dev/zero: not a regular file (a character device)"},
      {kPackageTool + " --image " + kImage, 2, "need --image and at least one of --ffs, --fv"},
      {kPackageTool + " --image " + kImage + " --ffs " + Path("missing-dir/x.ffs"), 3,
       "cannot write " + Path("missing-dir/x.ffs") + ": cannot create a file beside it: No such file or directory"},
      {kBoardTool + " --check=" + kBoards + "/default.conf", 0, "default.conf: OK"},
      {kBoardTool + " --check " + Path("bad.conf"), 1, "bad.conf:1: PcdSerialRegisterStride: 9 is out of range 1..4"},
      {kBoardTool + " --check /nonexistent.conf", 2, "/nonexistent.conf: cannot open a board file"},
      {kBoardTool + " --board " + kBoards + "/default.conf", 2, "give --board FILE --header OUT, or --check FILE"},
      {kBoardTool + " --board " + kBoards + "/default.conf --header " + Path("bad.conf/BoardSettings.h"), 3,
       "cannot write " + Path("bad.conf/BoardSettings.h") + ": Not a directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    const RunResult r = RunCommand(c.command);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, with SCOPED_TRACE
    // naming the command. The output is cut to 2000 characters to keep a failure readable; substr
    // from 0 also accepts shorter or empty output.
    EXPECT_EQ(r.status, c.status) << r.output.substr(0, 2000);
    EXPECT_NE(r.output.find(c.shows), std::string::npos) << r.output.substr(0, 2000);
  }
}

TEST_F(CommandLine, EveryToolAnswersHelpPerCommandAndVersion) {
  struct Case {
    // The text in lacks belongs to some other help page, so a command that printed the general
    // help, or another command's options, would fail: --console-level must show for boot but not
    // for vantrel itself, inspect or symbol.
    std::string command, shows, lacks;
  };
  const std::vector<Case> cases = {
      {kVantrel + " --help", "Subcommands:", "--console-level"},
      {kVantrel + " boot --help", "--console-level MASK", "Subcommands:"},
      {kVantrel + " boot -h", "--trace [GROUPS]", "FILE is required"},
      {kVantrel + " inspect --help", "FILE", "--console-level"},
      {kVantrel + " symbol -h", "--image PATH", "--console-level"},
      {kVantrel + " qemu --help", "Usage: vantrel qemu [OPTIONS]", "Subcommands:"},
      {kPackageTool + " -h", "--check FILE", "--board"},
      {kBoardTool + " --help", "--header OUT", "--image"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    const RunResult r = RunCommand(c.command);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(c.shows), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(c.lacks), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("exit status: 0 success"), std::string::npos) << "the table ends every help";
  }
  for (const std::string &tool : {kVantrel, kPackageTool, kBoardTool}) {
    const RunResult r = RunCommand(tool + " --version");
    EXPECT_EQ(r.status, 0) << r.output;
    // The version line starts with the bare program name, so any directory part of the tool's path
    // is dropped before comparing.
    const std::string name = fs::path(tool).filename().string();
    // Searching backwards from position 0 can match only at position 0, so this tests how the
    // output starts, for example "vantrel 1.0 (git ", and not whether the text occurs somewhere
    // later.
    EXPECT_EQ(r.output.rfind(name + " 1.0 (git ", 0), 0u) << r.output;
  }
  // For a module, the board it was built for.
  const std::string platform = std::string(VANTREL_FIRMWARE_DIR) + "/variants/platform/Vantrel.efi";
  // --version stands before --image here, yet the answer must name that image, so options after
  // --version have to count too.
  RunResult r = RunCommand(kVantrel + " boot --version --variant platform --image " + platform);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(platform + ": built for board platform\n"), std::string::npos) << r.output;
  // With no --image, the module reported on is libvantrel-module.so, built for the default board.
  r = RunCommand(kVantrel + " boot --version");
  EXPECT_NE(r.output.find("libvantrel-module.so: built for board default\n"), std::string::npos) << r.output;
  r = RunCommand(kPackageTool + " --version --image=" + platform);
  EXPECT_NE(r.output.find(platform + ": built for board platform\n"), std::string::npos) << r.output;
}

// An option's value after '=' or as the next argument is the same option and value.
TEST_F(CommandLine, OptEqualsValueIsOptValue) {
  // 9600 is one of the accepted rates, and 0x80000040 is the error bit 0x80000000 plus the info
  // bit 0x40.
  const RunResult spaced = RunCommand(kVantrel + " boot --rate 9600 --console-level 0x80000040 --trace uart");
  const RunResult inline_ = RunCommand(kVantrel + " boot --rate=9600 --console-level=0x80000040 --trace=uart");
  EXPECT_EQ(spaced.status, 0) << spaced.output;
  // Equal outputs alone would also pass if both spellings were ignored or failed alike; finding
  // the requested rate shows that the value took effect.
  EXPECT_NE(spaced.output.find("9600 bit/s"), std::string::npos) << spaced.output;
  // Compares the complete output of two separate runs, so a boot must print nothing that varies
  // from run to run, such as a time or process id.
  EXPECT_EQ(spaced.output, inline_.output);
  // A flag takes no value, and a value option needs one.
  RunResult r = RunCommand(kVantrel + " boot --cet=1");
  EXPECT_EQ(r.status, 2) << r.output;
  // Nothing follows --rate, so there is no next argument to take as its value; the message must
  // name the option.
  r = RunCommand(kVantrel + " boot --rate");
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("--rate"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace vantrel::test
