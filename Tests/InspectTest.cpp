// `vantrel inspect` on the three outputs of each board (image, firmware file, volume) and
// on broken files: what it shows, and the reason and status of each refusal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "SessionHelpers.h"

namespace vantrel::test {
namespace {

namespace fs = std::filesystem;

const std::string kFirmware = VANTREL_FIRMWARE_DIR;

std::string Vantrel() { return std::string(VANTREL_BUILD_DIR) + "/vantrel"; }

TEST(Inspect, ShowsPeFactsBoardSettingsAndFirmwareFileOfEachOutput) {
  for (const std::string &dir : {kFirmware, kFirmware + "/variants/platform"}) {
    const bool platform = dir != kFirmware;
    for (const char *ext : {"efi", "ffs", "fv"}) {
      const std::string path = dir + "/Vantrel." + ext;
      SCOPED_TRACE(path);
      const RunResult r = RunCommand(Vantrel() + " inspect '" + path + "'");
      EXPECT_EQ(r.status, 0) << r.output;
      for (const std::string &want :
           {std::string("machine 0x8664 (x64), subsystem 11 (EFI boot service driver), entry point RVA 0x"),
            std::string("  section .text   RVA 0x00001000, "), std::string(", r-x\n"),
            std::string("  base relocations: "), std::string(path + ": OK\n"),
            std::string(platform ? "board settings: board \"platform\", from the board record at file offset 0x"
                                 : "board settings: the reference settings (boards/default.conf); the image has "
                                   "no board record\n"),
            std::string(platform ? "  PcdAcpiIoPortBaseAddress = 0x680            (reference 0x500)\n"
                                 : "  PcdAcpiIoPortBaseAddress = 0x500\n"),
            std::string("  PcdSerialRegisterBase = 0x3F8\n")})
        EXPECT_NE(r.output.find(want), std::string::npos) << "missing: " << want << "\n" << r.output;
      if (std::string(ext) == "efi") continue;
      for (const char *want :
           {"file 8F0519C4-73A1-4D40-B7B1-CE98979F6677, type SMM 0x0A", "section SMM_DEPEX 0x1C at 0x18, 6 bytes: TRUE",
            ": \"Vantrel\"\n", ": build 0, \"1.0\"\n", "PE32 section of file 8F0519C4"})
        EXPECT_NE(r.output.find(want), std::string::npos) << "missing: " << want << "\n" << r.output;
    }
  }
}

// The board file's VersionString and BuildNumber reach the firmware file's version
// section through the image's record; a board that leaves them out gets "1.0" build 0.
TEST(Inspect, ShowsTheVersionSectionTheBoardFileSet) {
  const struct {
    std::string file, section, record;
  } cases[] = {
      {kFirmware + "/variants/uart-2e8/Vantrel.ffs", ": build 22, \"2.3+uart-2e8\"\n",
       "  VersionString = 2.3+uart-2e8                (reference 1.0)\n"},
      {kFirmware + "/variants/platform/Vantrel.fv", ": build 0, \"1.0\"\n", "  VersionString = 1.0\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const RunResult r = RunCommand(Vantrel() + " inspect '" + c.file + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(c.section), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.record), std::string::npos) << r.output;
  }
}

TEST(Inspect, BrokenFilesAreRefusedWithTheReason) {
  const fs::path dir = fs::temp_directory_path() / ("vantrel-inspect-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto write = [&](const std::string &name, std::vector<uint8_t> bytes) {
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), long(bytes.size()));
    return (dir / name).string();
  };
  std::vector<uint8_t> image = ReadBytes(Session::DefaultImagePath("platform"));
  std::vector<uint8_t> ffs = ReadBytes(kFirmware + "/Vantrel.ffs"), fv = ReadBytes(kFirmware + "/Vantrel.fv");
  ASSERT_FALSE(image.empty() || ffs.empty() || fv.empty());
  std::vector<uint8_t> bad_record = image;
  const std::string from = "PcdAcpiIoPortBaseAddress = 0x680";
  auto at = std::search(bad_record.begin(), bad_record.end(), from.begin(), from.end());
  ASSERT_NE(at, bad_record.end());
  at[from.size() - 1] = '2';
  ffs[0x1000] ^= 0xFF;  // in the image: the data checksum no longer holds
  fv[0x32] ^= 1;        // the header checksum
  // A damaged file is the file saying no (1); one that cannot be read is refused input (2).
  struct Case {
    std::string path, reason;
    int status;
  } cases[] = {
      {write("short.efi", std::vector<uint8_t>(image.begin(), image.begin() + 1000)),
       "short.efi: refused: truncated file: headers", 1},
      {write("record.efi", bad_record), "record.efi: board record at offset 0x", 1},
      {write("record2.efi", bad_record), ":9: PcdAcpiIoPortBaseAddress: 0x682 is not a multiple of 0x4", 1},
      {write("sum.ffs", ffs), "sum.ffs: refused: file 8F0519C4-73A1-4D40-B7B1-CE98979F6677: data checksum wrong", 1},
      {write("sum.fv", fv), "sum.fv: refused: volume header: checksum wrong", 1},
      {(dir / "none.efi").string(), "none.efi: cannot open an image, firmware file or volume", 2},
      {"/dev/zero", "/dev/zero: not a regular file (a character device)", 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    const RunResult r = RunCommand(Vantrel() + " inspect '" + c.path + "'");
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.reason), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(": OK\n"), std::string::npos) << r.output;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::test
