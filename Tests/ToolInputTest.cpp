// What the tools do with bad input a user could give them: a linker map that is not a
// regular file, names in a file that hold terminal controls, empty paths, outputs that
// cannot be written, an image whose board record is damaged.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Ffs.h"
#include "PackageModule.h"
#include "SessionHelpers.h"

namespace vantrel::test {
namespace {

namespace fs = std::filesystem;

const std::string kFirmware = VANTREL_FIRMWARE_DIR;

class ToolInput : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantrel-input-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string &name, const std::vector<uint8_t> &bytes) const {
    std::ofstream(dir_ / name, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), long(bytes.size()));
    return (dir_ / name).string();
  }
  fs::path dir_;
};

// The map beside an image is an input like the image: a device, a pipe or a directory is
// refused naming the file, never read as a stream (/dev/zero never ends, a FIFO waits).
TEST_F(ToolInput, LinkerMapMustBeARegularFile) {
  const std::vector<uint8_t> image = ReadBytes(kFirmware + "/Vantrel.efi");
  ASSERT_FALSE(image.empty());
  struct Case {
    const char *name;
    std::function<void(const fs::path &)> make;
    const char *reason;
  };
  const std::vector<Case> cases = {
      {"zero", [](const fs::path &map) { fs::create_symlink("/dev/zero", map); },
       "not a regular file (a character device), expected a linker map"},
      {"fifo", [](const fs::path &map) { ASSERT_EQ(mkfifo(map.c_str(), 0600), 0); },
       "not a regular file (a pipe), expected a linker map"},
      {"directory", [](const fs::path &map) { fs::create_directory(map); }, "is a directory, expected a linker map"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string efi = Write(std::string(c.name) + ".efi", image);
    const fs::path map = dir_ / (std::string(c.name) + ".map");
    c.make(map);
    for (const std::string &command :
         {kVantrel + " symbol mSmmHobLibHobList --image " + efi, kVantrel + " boot --image " + efi}) {
      const RunResult r = RunCommand("timeout 20 " + command);
      EXPECT_EQ(r.status, 2) << command << "\n" << r.output.substr(0, 2000);
      EXPECT_NE(r.output.find(map.string() + ": " + c.reason), std::string::npos) << r.output.substr(0, 2000);
    }
  }
}

// Names read from a file are printed with their controls escaped: ESC [ 2 J clears a
// terminal; printed, it is "\x1B[2J".
TEST_F(ToolInput, NamesFromFilesAreEscapedWhenPrinted) {
  std::vector<uint8_t> image = ReadBytes(kFixture);
  ASSERT_GT(image.size(), 0x200u);
  // The first section header follows the optional header.
  const uint32_t pe = image[0x3C] | image[0x3D] << 8;
  const uint16_t optional_size = uint16_t(image[pe + 20] | image[pe + 21] << 8);
  const size_t first_section = pe + 24 + optional_size;
  const char name[8] = {'\x1b', '[', '2', 'J', 't', 'x', 't', '\0'};
  std::copy(name, name + 8, image.begin() + long(first_section));
  const std::string efi = Write("controls.efi", image);

  package::FileContents contents;
  contents.name = package::kModuleFileGuid;
  contents.type = package::kFileTypeSmm;
  contents.depex = package::EncodeDepex(package::ParseDepexWords(package::kModuleDepex));
  contents.image = ReadBytes(kFixture);
  // The writer takes printable names only: these are put in by hand, in a file whose data
  // checksum is the fixed value, so that nothing else changes.
  contents.user_interface_name = "VanQQQQtrel";
  contents.version = "1.0Q";
  contents.data_checksum = false;
  std::vector<uint8_t> file = package::BuildFile(contents);
  const uint8_t ucs2[] = {'Q', 0, 'Q', 0, 'Q', 0, 'Q', 0};
  auto q = std::search(file.begin(), file.end(), ucs2, ucs2 + 8);
  ASSERT_NE(q, file.end());
  for (char c : {'\x1b', '[', '2', 'J'}) *q = uint8_t(c), q += 2;
  q = std::search(file.begin(), file.end(), ucs2, ucs2 + 2);
  ASSERT_NE(q, file.end());
  *q = 0x07;
  const std::string ffs = Write("controls.ffs", file);

  struct Case {
    std::string command, shows;
  };
  const std::vector<Case> cases = {
      {kVantrel + " inspect " + efi, "section \\x1B[2Jtxt"},
      {kVantrel + " inspect " + ffs, ": \"Van\\x1B[2Jtrel\""},
      {kVantrel + " inspect " + ffs, ", \"1.0\\x07\""},
      {kPackageTool + " --check " + ffs, ": \"Van\\x1B[2Jtrel\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    const RunResult r = RunCommand(c.command);
    EXPECT_NE(r.output.find(c.shows), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find('\x1b'), std::string::npos) << "a raw ESC reached the output";
    EXPECT_EQ(r.output.find('\x07'), std::string::npos) << "a raw BEL reached the output";
  }
}

// An empty path names no file: a usage error, not the host build booted or no dump written.
TEST_F(ToolInput, EmptyPathsAreUsageErrors) {
  for (const std::string &command :
       {kVantrel + " boot --image ''", kVantrel + " boot --vcd ''", kVantrel + " symbol x --image ''",
        kPackageTool + " --check ''", kPackageTool + " --image '' --ffs x.ffs", kBoardTool + " --check ''"}) {
    SCOPED_TRACE(command);
    const RunResult r = RunCommand(command);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(": an empty path"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("status:"), std::string::npos) << "nothing ran\n" << r.output;
  }
}

// Every "cannot write" says why, as the system gave it.
TEST_F(ToolInput, CannotWriteGivesTheSystemsReason) {
  const std::string file = Write("plain", {'x'});
  const std::string image = kFirmware + "/Vantrel.efi";
  for (const std::string &command :
       {kVantrel + " boot --vcd " + file + "/boot.vcd", kPackageTool + " --image " + image + " --fv " + file + "/x.fv",
        kBoardTool + " --board " + std::string(VANTREL_SOURCE_DIR) + "/boards/default.conf --header " + file +
            "/BoardSettings.h"}) {
    SCOPED_TRACE(command);
    const RunResult r = RunCommand(command);
    EXPECT_EQ(r.status, 3) << r.output.substr(0, 2000);
    EXPECT_NE(r.output.find("cannot write " + file + "/"), std::string::npos) << r.output.substr(0, 2000);
    EXPECT_NE(r.output.find("Not a directory"), std::string::npos) << r.output.substr(0, 2000);
  }
}

// A damaged board record gets one verdict, in the same words, from every tool: the
// checkers say the file is bad (1), the tools that would use it refuse it (2).
TEST_F(ToolInput, DamagedBoardRecordHasOneVerdict) {
  std::vector<uint8_t> image = ReadBytes(kFirmware + "/variants/platform/Vantrel.efi");
  const std::string from = "PcdAcpiIoPortBaseAddress = 0x680";
  auto at = std::search(image.begin(), image.end(), from.begin(), from.end());
  ASSERT_NE(at, image.end());
  at[from.size() - 1] = '2';
  const std::string efi = Write("record.efi", image);
  package::FileContents contents;
  contents.name = package::kModuleFileGuid;
  contents.type = package::kFileTypeSmm;
  contents.depex = package::EncodeDepex(package::ParseDepexWords(package::kModuleDepex));
  contents.image = image;
  contents.user_interface_name = package::kModuleName;
  contents.version = package::kModuleVersion;
  const std::string ffs = Write("record.ffs", package::BuildFile(contents));

  const std::string reason = ": board record at offset 0x";
  const std::string value = ":9: PcdAcpiIoPortBaseAddress: 0x682 is not a multiple of 0x4";
  struct Case {
    std::string command;
    int status;
  };
  const std::vector<Case> cases = {
      {kVantrel + " inspect " + efi, 1},
      {kVantrel + " inspect " + ffs, 1},
      {kPackageTool + " --check " + ffs, 1},
      {kPackageTool + " --image " + efi + " --ffs " + (dir_ / "out.ffs").string(), 2},
      {kVantrel + " boot --image " + efi, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    const RunResult r = RunCommand(c.command);
    EXPECT_EQ(r.status, c.status) << r.output.substr(0, 2000);
    EXPECT_NE(r.output.find(reason), std::string::npos) << r.output.substr(0, 2000);
    EXPECT_NE(r.output.find(value), std::string::npos) << r.output.substr(0, 2000);
    EXPECT_EQ(r.output.find(": OK"), std::string::npos) << r.output.substr(0, 2000);
  }
  EXPECT_FALSE(fs::exists(dir_ / "out.ffs")) << "a damaged image is not packaged";
}

}  // namespace
}  // namespace vantrel::test
