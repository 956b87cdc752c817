// Board files: the strict reader and its messages, the header and the record in the
// image, the built boards' images and host builds, a board with its chipset elsewhere
// booted both ways.
#include "BoardFile.h"
#include "Host/InputFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "BothEngines.h"
#include "HostModule.h"
#include "Machine.h"
#include "Report.h"
#include "SessionHelpers.h"
#include "Vcd.h"

namespace vantrel::test {
namespace {

namespace fs = std::filesystem;
using board::Board;
using board::BoardError;
using board::ParseBoard;

// The tests read the board files from the source tree and the built images from the firmware tree
// while they run, so both directories must exist then, not just when the tests are compiled.
const std::string kSource = VANTREL_SOURCE_DIR;
const std::string kFirmware = VANTREL_FIRMWARE_DIR;

// Picks up whatever .conf files lie in Tests/Boards, so a new board file joins the image checks
// without an edit here, and needs its images and host build made. A missing directory ends in a
// filesystem exception, not an empty list.
std::vector<std::string> TestBoards() {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(kSource + "/Tests/Boards"))
    if (e.path().extension() == ".conf") names.push_back(e.path().stem().string());
  // The order in which directory_iterator visits files is unspecified; sorting gives the same
  // sequence of boards on every machine.
  std::sort(names.begin(), names.end());
  return names;
}

// The problems ParseBoard reports for `text`, or none.
std::vector<std::string> Problems(const std::string &text, const std::string &name = "x") {
  // ParseBoard throws a single BoardError that carries the whole list of problems, so the parsed
  // board is dropped here and the exception is the result. An exception of another type is not
  // caught and fails the calling test.
  try {
    ParseBoard(text, "x.conf", name);
  } catch (const BoardError &e) {
    return e.problems();
  }
  return {};
}

// An overlap is blamed on the last line among the settings involved, and the others are named in
// brackets with their line or "by default". Register ranges run over eight registers: base 0x2E8
// with stride 4 ends at 0x2E8 + 7 * 4 = 0x304, which reaches the secondary at 0x2F8. The same sum
// puts 0xFFF0 with stride 4 at 0x1000C, past the I/O space.
TEST(BoardFile, EachKindOfBadFileIsRefusedNamingFileLineAndKey) {
  // The texts are full messages, so rewording a message or changing a limit in the board reader
  // means changing the matching row here.
  struct Case {
    const char *what, *text, *message;
  } cases[] = {
      {"unknown key", "PcdSerialBaudRate = 115200",
       "x.conf:1: PcdSerialBaudRate: unknown key (see boards/default.conf for the settings there are)"},
      {"bad number", "PcdSerialRegisterBase = 0x3G8",
       "x.conf:1: PcdSerialRegisterBase: '0x3G8' is not a number (decimal, or hex as 0x...)"},
      {"negative number", "PcdSerialRegisterStride = -1",
       "x.conf:1: PcdSerialRegisterStride: '-1' is not a number (decimal, or hex as 0x...)"},
      {"decimal with a leading zero", "PcdSerialRegisterStride = 01",
       "x.conf:1: PcdSerialRegisterStride: '01' is not a number: a decimal number does not start with 0 (write hex "
       "as 0x...)"},
      {"no value", "PcdDebugPropertyMask =", "x.conf:1: PcdDebugPropertyMask: no value"},
      {"past 64 bits", "PcdPciExpressBaseAddress = 0x10000000000000000",
       "x.conf:1: PcdPciExpressBaseAddress: '0x10000000000000000' does not fit 64 bits: at most 0xFFFFFFFFFFFFFFFF"},
      {"wider than the setting", "PcdSerialRegisterBase = 0x10000",
       "x.conf:1: PcdSerialRegisterBase: 0x10000 does not fit UINT16 (16 bits): at most 0xFFFF"},
      {"wider than a small setting", "PcdDebugPropertyMask = 0x103",
       "x.conf:1: PcdDebugPropertyMask: 0x103 does not fit UINT8 (8 bits): at most 0xFF"},
      {"a stride between the allowed ones", "PcdSerialRegisterStride = 3",
       "x.conf:1: PcdSerialRegisterStride: 3 is not one of 1, 2, 4: a 16550's registers lie 1, 2 or 4 ports apart"},
      {"out of range", "\n\nPcdSerialRegisterStride = 8",
       "x.conf:3: PcdSerialRegisterStride: 8 is out of range 1..4: a 16550's registers lie 1, 2 or 4 ports apart"},
      {"PM timer past the I/O space", "PcdAcpiIoPortBaseAddress = 0xFFF8",
       "x.conf:1: PcdAcpiIoPortBaseAddress: 0xFFF8 is out of range 0x4..0xFFF4: the ACPI I/O block is 4-byte "
       "aligned, not at 0, and its PM timer (base + 8, 32 bits) lies below 0x10000"},
      {"misaligned I/O base", "PcdAcpiIoPortBaseAddress = 0x502",
       "x.conf:1: PcdAcpiIoPortBaseAddress: 0x502 is not a multiple of 0x4: the ACPI I/O block is 4-byte aligned, "
       "not at 0, and its PM timer (base + 8, 32 bits) lies below 0x10000"},
      {"misaligned PCI Express window", "PcdPciExpressBaseAddress = 0x88000000",
       "x.conf:1: PcdPciExpressBaseAddress: 0x88000000 is not a multiple of 0x10000000: the 256 MiB PCI Express "
       "window is 256 MiB aligned, not at 0, and ends within 52-bit physical addresses"},
      {"PCI Express window at 0", "PcdPciExpressBaseAddress = 0",
       "x.conf:1: PcdPciExpressBaseAddress: 0x0 is out of range 0x10000000..0xFFFFFF0000000: the 256 MiB PCI "
       "Express window is 256 MiB aligned, not at 0, and ends within 52-bit physical addresses"},
      {"undefined mask bits", "PcdDebugPropertyMask = 0x5F",
       "x.conf:1: PcdDebugPropertyMask: 0x5F sets bits 0x40 (at most 0x3F): only bits 0x01 (assertions), 0x02 "
       "(printing), 0x04, "
       "0x08, 0x10 (breakpoint) and 0x20 (halt loop) are defined"},
      {"FIFOs off", "PcdSerialFifoControl = 0x06",
       "x.conf:1: PcdSerialFifoControl: 0x6 leaves bits 0x1 clear: the FIFOs must be enabled (bit 0): the console "
       "sends only while the primary UART reports them on; of the rest only bits 0x02, 0x04 (FIFO resets) and 0x20 "
       "(64-byte FIFO) may be set"},
      {"unsupported flow control", "PcdSerialUseHardwareFlowControl = TRUE",
       "x.conf:1: PcdSerialUseHardwareFlowControl: TRUE is out of range FALSE..FALSE: the console has no hardware "
       "flow control: it never reads modem status"},
      {"not a boolean", "PcdSerialUseHardwareFlowControl = 0",
       "x.conf:1: PcdSerialUseHardwareFlowControl: '0' is not TRUE or FALSE"},
      {"duplicate key", "PcdDebugPropertyMask = 0x1F\n# again\nPcdDebugPropertyMask = 0x1E",
       "x.conf:3: PcdDebugPropertyMask: duplicate key (first set at line 1)"},
      {"no '='", "PcdDebugPropertyMask 0x1F", "x.conf:1: not a KEY = VALUE line: 'PcdDebugPropertyMask 0x1F'"},
      {"shell text as a value", "PcdDebugPropertyMask = $(shell rm -rf /)",
       "x.conf:1: PcdDebugPropertyMask: '$(shell rm -rf /)' is not a number (decimal, or hex as 0x...)"},
      {"make text as a key", "$(error x) = 1", "x.conf:1: not a setting name: '$(error x)'"},
      {"control character", "PcdDebugPropertyMask = 0x1F\x1b[2J", "x.conf:1: a character that is not printable ASCII"},
      {"UART on the secondary's ports", "PcdSerialRegisterBase = 0x2F8",
       "x.conf:1: PcdSerialRegisterBase: the primary UART's registers 0x2F8..0x2FF and the secondary UART's "
       "registers 0x2F8..0x2FF (PcdSerialRegisterStride = 1 by default) overlap"},
      {"a stride that reaches the secondary", "PcdSerialRegisterBase = 0x2E8\nPcdSerialRegisterStride = 4",
       "x.conf:2: PcdSerialRegisterStride: the primary UART's registers 0x2E8..0x304 and the secondary UART's "
       "registers 0x2F8..0x314 (PcdSerialRegisterStride = 4 at line 2) overlap"},
      {"ACPI I/O block over the primary", "PcdSerialRegisterBase = 0x3F8\n\nPcdAcpiIoPortBaseAddress = 0x3C0",
       "x.conf:3: PcdAcpiIoPortBaseAddress: the ACPI I/O block 0x3C0..0x43F and the primary UART's registers "
       "0x3F8..0x3FF (PcdSerialRegisterBase = 0x3F8 at line 1, PcdSerialRegisterStride = 1 by default) overlap"},
      {"primary over the ACPI I/O block", "PcdAcpiIoPortBaseAddress = 0x600\nPcdSerialRegisterBase = 0x630",
       "x.conf:2: PcdSerialRegisterBase: the primary UART's registers 0x630..0x637 and the ACPI I/O block "
       "0x600..0x67F (PcdAcpiIoPortBaseAddress = 0x600 at line 1) overlap"},
      {"ACPI I/O block over the secondary", "PcdAcpiIoPortBaseAddress = 0x2A0",
       "x.conf:1: PcdAcpiIoPortBaseAddress: the ACPI I/O block 0x2A0..0x31F and the secondary UART's registers "
       "0x2F8..0x2FF (PcdSerialRegisterStride = 1 by default) overlap"},
      {"primary on the Super I/O ports", "PcdSerialRegisterBase = 0x48",
       "x.conf:1: PcdSerialRegisterBase: the primary UART's registers 0x48..0x4F and the Super I/O index and data "
       "ports 0x4E..0x4F (fixed) overlap"},
      {"primary on the CMOS ports", "PcdSerialRegisterBase = 0x70",
       "x.conf:1: PcdSerialRegisterBase: the primary UART's registers 0x70..0x77 and the CMOS index and data ports "
       "0x70..0x71 (fixed) overlap"},
      {"primary on the checkpoint port", "PcdSerialRegisterBase = 0xCA8\nPcdSerialRegisterStride = 2",
       "x.conf:2: PcdSerialRegisterStride: the primary UART's registers 0xCA8..0xCB6 and the halt loop's "
       "checkpoint port 0xCB0 (fixed) overlap"},
      {"ACPI I/O block over the checkpoint port", "PcdAcpiIoPortBaseAddress = 0xC80",
       "x.conf:1: PcdAcpiIoPortBaseAddress: the ACPI I/O block 0xC80..0xCFF and the halt loop's checkpoint port "
       "0xCB0 (fixed) overlap"},
      {"UART past the I/O space", "PcdSerialRegisterStride = 4\nPcdSerialRegisterBase = 0xFFF0",
       "x.conf:2: PcdSerialRegisterBase: registers 0xFFF0..0x1000C pass the end of I/O space (0xFFFF)"},
  };
  // Comparing with a list of one also proves that the fault causes no follow-up message: a value
  // refused for its range, say, must not be reported again as an overlap.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Problems(c.text), std::vector<std::string>{c.message});
  }
}

TEST(BoardFile, EveryProblemOfAFileIsReportedAndNamesAreChecked) {
  EXPECT_EQ(
      Problems("PcdFoo = 1\nPcdSerialRegisterStride = 2\nPcdSerialRegisterStride = 2"),
      (std::vector<std::string>{"x.conf:1: PcdFoo: unknown key (see boards/default.conf for the settings there are)",
                                "x.conf:3: PcdSerialRegisterStride: duplicate key (first set at line 2)"}));
  // One block over several: each overlap on its own line.
  EXPECT_EQ(Problems("PcdAcpiIoPortBaseAddress = 0x40"),
            (std::vector<std::string>{
                "x.conf:1: PcdAcpiIoPortBaseAddress: the ACPI I/O block 0x40..0xBF and the Super I/O index and data "
                "ports 0x4E..0x4F (fixed) overlap",
                "x.conf:1: PcdAcpiIoPortBaseAddress: the ACPI I/O block 0x40..0xBF and the CMOS index and data ports "
                "0x70..0x71 (fixed) overlap",
                "x.conf:1: PcdAcpiIoPortBaseAddress: the ACPI I/O block 0x40..0xBF and the halt loop's delay port "
                "0x84 (fixed) overlap"}));
  // Board names end up in file paths, so a slash, a space, shell or make characters and a leading
  // '-' or '_' are refused, as is the empty name.
  for (const char *bad : {"", "a b", "a;b", "-x", "_x", "$(x)", "x/y"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(board::ValidBoardName(bad));
    // Empty text is acceptable in itself, since settings may be left out, so the one problem
    // counted here is the name's.
    EXPECT_EQ(Problems("", bad).size(), 1u);
  }
  // Digits, '-' and '_' are fine once the name has begun with an accepted character.
  EXPECT_TRUE(board::ValidBoardName("q35-dev_2"));
}

TEST(BoardFile, CommentsLineEndsAndLeftOutSettings) {
  // One text mixes the spellings the reader must accept: CR LF and plain LF ends, tabs around the
  // key and '=', no spaces at all, a trailing comment, an upper-case 0X prefix and a decimal
  // number.
  const Board b = ParseBoard(
      "# a comment\r\n\tPcdAcpiIoPortBaseAddress\t=  0x680  # trailing comment\r\n\n"
      "PcdPciExpressBaseAddress=0XE0000000\nPcdSerialRegisterStride = 4\nPcdDebugLevelDefault = 2147483712\n",
      "x.conf", "x");
  EXPECT_EQ(b.Get("PcdAcpiIoPortBaseAddress"), 0x680u);
  EXPECT_EQ(b.Get("PcdPciExpressBaseAddress"), 0xE0000000u);
  // The decimal 2147483712 is 2147483648 + 64, that is 0x80000000 + 0x40, so the top bit of a
  // 32-bit setting survives decimal input.
  EXPECT_EQ(b.Get("PcdDebugLevelDefault"), 0x80000040u);
  EXPECT_EQ(b.Get("PcdDebugPropertyMask"), 0x1Fu);  // left out: the reference value
  EXPECT_FALSE(b.IsReference());
  // The file sets the stride but not the line control, yet both appear next to each other. Lines()
  // therefore writes left-out settings with their reference values too, which is what lets two
  // boards be compared by this text alone.
  EXPECT_NE(b.Lines().find("PcdSerialRegisterStride = 4\nPcdSerialLineControl = 0x3\n"), std::string::npos);
}

TEST(BoardFile, DefaultFileIsTheReferenceSettingEverySettingOnce) {
  const Board b = board::ReadBoardFile(kSource + "/boards/default.conf");
  // This would hold even if the file left settings out, because those take the reference value;
  // the loop over the line numbers below is what proves that the file spells them out.
  EXPECT_TRUE(b.IsReference());
  EXPECT_EQ(b.name, "default");
  for (const auto &v : b.values) EXPECT_NE(v.line, 0) << v.setting->key << " is not in boards/default.conf";
  // A board with the reference settings gets no record in its header. The default image relies on
  // this: the built-board test expects to find no record in it.
  EXPECT_EQ(board::GenerateHeader(b).find("VANTREL_BOARD_RECORD"), std::string::npos);
}

TEST(BoardFile, FileNameMustBeABoardName) {
  // The process ID in the directory name keeps test processes that run at the same time from
  // deleting each other's files.
  const fs::path dir = fs::temp_directory_path() / ("vantrel-board-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const char *name : {"bad name.conf", "bad.txt", "-x.conf"}) {
    SCOPED_TRACE(name);
    // The content is a valid setting, so the file's name is the only thing left to refuse.
    std::ofstream(dir / name) << "PcdDebugPropertyMask = 0x1F\n";
    EXPECT_THROW(board::ReadBoardFile((dir / name).string()), BoardError);
  }
  // Two kinds of failure are kept apart: BoardError for a name that cannot be a board's,
  // host::InputError for a file that cannot be read. This name is well formed, so the missing file
  // is what gets reported.
  EXPECT_THROW(board::ReadBoardFile((dir / "missing.conf").string()), host::InputError);
  // The name passes as a board's, so the refusal has to come from the attempt to read a directory
  // as a file.
  fs::create_directory(dir / "dir.conf");
  EXPECT_THROW(board::ReadBoardFile((dir / "dir.conf").string()), host::InputError) << "a directory";
  fs::remove_all(dir);
}

// ---- the record ----

std::vector<uint8_t> WithRecord(const std::string &record, bool terminated = true) {
  std::string bytes = std::string(64, '\xCC') + record;
  if (terminated) bytes += '\0';
  bytes.append(32, '\xCC');
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

TEST(BoardRecord, ReadsBackWhatTheHeaderWrites) {
  // Sets two values and leaves the rest out, so the header and the record must carry given and
  // reference values alike.
  const Board b = ParseBoard("PcdAcpiIoPortBaseAddress = 0x680\nPcdSerialFifoControl = 0x21", "x.conf", "lab-1");
  const std::string header = board::GenerateHeader(b);
  EXPECT_NE(header.find("#define VANTREL_BOARD_PcdAcpiIoPortBaseAddress 0x680\n"), std::string::npos);
  // This setting was left out above, so its reference value is written. The 64-bit setting gets a
  // ULL suffix, while the 16-bit one before it has none.
  EXPECT_NE(header.find("#define VANTREL_BOARD_PcdPciExpressBaseAddress 0x80000000ULL\n"), std::string::npos);
  // The record sits in the header as a macro made of adjacent string literals, one per record
  // line. The expected text therefore holds an escaped line feed inside the quotes and a
  // continuing backslash after them.
  EXPECT_NE(header.find("  \"board = lab-1\\n\" \\\n"), std::string::npos);

  // The record text goes through the byte search and the reader again, so this checks the round
  // trip and not just the writer.
  const auto found = board::FindRecord(WithRecord(board::RecordText(b)), "img");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->offset, 64u);
  EXPECT_EQ(found->board.name, "lab-1");
  EXPECT_EQ(found->board.Lines(), b.Lines());
  // An image without a record gives an empty result, not an exception; callers rely on that to
  // tell a default image from a damaged one.
  EXPECT_FALSE(board::FindRecord(std::vector<uint8_t>(100, 0), "img"));

  // A record written before the version keys existed has the reference version.
  std::string old_record = board::RecordText(b);
  // Erases from the version key to the end of the record, so this works only while the version
  // keys are the last lines. A setting placed after them would be cut too and, unlike them, must
  // not be missing.
  old_record.erase(old_record.find("VersionString = "));
  const auto old_found = board::FindRecord(WithRecord(old_record), "img");
  ASSERT_TRUE(old_found);
  EXPECT_EQ(old_found->board.Text("VersionString"), "1.0");
  EXPECT_EQ(old_found->board.Get("BuildNumber"), 0u);
  EXPECT_EQ(old_found->board.Get("PcdAcpiIoPortBaseAddress"), 0x680u);
}

TEST(BoardRecord, DamagedRecordIsRefused) {
  // The starting record is valid, so each edited copy below has just the damage its row describes.
  const std::string good = board::RecordText(ParseBoard("PcdDebugPropertyMask = 0x1E", "x.conf", "b"));
  auto replaced = [&](const std::string &from, const std::string &to) {
    std::string r = good;
    // The text to replace must occur in the record: if find returned npos, replace would throw
    // std::out_of_range and the test would fail here instead of checking a wrong record.
    return r.replace(r.find(from), from.size(), to);
  };
  // The bad value's message ends its position in ":5", which counts lines within the record, after
  // the record's offset in the image. A missing setting is an error here, although a board file
  // may leave it out.
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    const char *message;
  } cases[] = {
      {"unterminated", WithRecord(good, false), "img: board record at offset 0x40: not terminated"},
      {"two records",
       [&] {
         // Two complete padded images back to back, each record well formed and terminated, so
         // that their number is the only fault.
         auto b = WithRecord(good);
         auto c = WithRecord(good);
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }(),
       "img: more than one board record"},
      {"no name", WithRecord(replaced("board = b\n", "")), "img: board record at offset 0x40: no board name"},
      {"bad value", WithRecord(replaced("PcdSerialRegisterStride = 1", "PcdSerialRegisterStride = 9")),
       "img: board record at offset 0x40:5: PcdSerialRegisterStride: 9 is out of range 1..4: a 16550's registers "
       "lie 1, 2 or 4 ports apart"},
      {"setting missing", WithRecord(replaced("PcdSerialLineControl = 0x3\n", "")),
       "img: board record at offset 0x40: PcdSerialLineControl: missing"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    try {
      // Returning at all is the failure, since a damaged record must throw rather than count as no
      // record.
      board::FindRecord(c.bytes, "img");
      ADD_FAILURE() << "accepted";
    } catch (const BoardError &e) {
      EXPECT_EQ(e.problems(), std::vector<std::string>{c.message});
    }
  }
}

// ---- built boards ----

// The default image carries no record; each test board's image, firmware file, volume
// and host build carry the settings of its board file.
TEST(BuiltBoards, ImagesAndHostBuildsHoldTheirBoardsSettings) {
  // Nothing found here stands for the reference settings, which the next line checks for the
  // default host build.
  EXPECT_FALSE(board::FindRecord(ReadBytes(Session::DefaultImagePath()), "default image"));
  EXPECT_TRUE(Session::ModuleBoard(HostModule::PathFor("")).IsReference());
  const std::vector<std::string> boards = TestBoards();
  // Without this check an empty board directory would let the loop below pass with nothing tested.
  ASSERT_FALSE(boards.empty());
  for (const auto &name : boards) {
    SCOPED_TRACE(name);
    // Read from the source tree at test time, so images built before a setting in the .conf was
    // changed fail below until they are rebuilt.
    const Board want = board::ReadBoardFile(kSource + "/Tests/Boards/" + name + ".conf");
    ASSERT_FALSE(want.IsReference()) << "a test board with the reference settings tests nothing";
    const std::string dir = kFirmware + "/variants/" + name + "/Vantrel.";
    // The same byte search serves the three firmware files and the host build's file, so the
    // record must lie in all of them as plain, uncompressed text.
    for (const std::string &file : {dir + "efi", dir + "ffs", dir + "fv", HostModule::PathFor(name)}) {
      SCOPED_TRACE(file);
      const auto found = board::FindRecord(ReadBytes(file), file);
      ASSERT_TRUE(found) << "no board record (make firmware-variants builds the images)";
      EXPECT_EQ(found->board.name, name);
      EXPECT_EQ(found->board.Lines(), want.Lines());
    }
  }
}

// A board whose chipset decodes the ACPI I/O block at 0x680 and the PCI Express window
// at 0xC0000000: the module measures against the PM timer at 0x688 and reads the
// platform mode through the moved window, the same way on the host build and the image,
// and the session's platform follows the image's record.
TEST(BuiltBoards, ChipsetElsewhereBootsBothWays) {
  sim::Scenario scenario;
  // Without this HOB the boot has to measure the counter's frequency, which is what causes the PM
  // timer reads counted below.
  scenario.uefi_hobs.frequency_hob = false;
  RunBothWays(
      scenario,
      [](Session &s) {
        // The scenario sets neither base, so both values can only have come from the board of the
        // module under test.
        EXPECT_EQ(s.platform().acpi_io_base(), 0x680);
        EXPECT_EQ(s.platform().pci_express_base(), 0xC0000000u);
        ASSERT_EQ(s.Boot(), EFI_SUCCESS);
        // Each comparison adds 0 or 1 per trace entry. The timer's port is the block's base plus
        // 8, 0x688 here and 0x508 for a block at 0x500. Shifting an address right by 28 bits
        // leaves the number of its 256 MiB window, so 0x8 matches 0x80000000 to 0x8FFFFFFF, the
        // reference window.
        size_t timer_reads = 0, mode_reads = 0, default_ports = 0;
        for (const auto &e : s.platform().machine().Trace()) {
          timer_reads += e.kind == sim::TraceKind::IoRead && e.address == 0x688 && e.width == 4;
          mode_reads += e.kind == sim::TraceKind::MmioRead && e.address == 0xC00000FC;
          default_ports += (e.kind == sim::TraceKind::IoRead && e.address == 0x508) ||
                           (e.kind == sim::TraceKind::MmioRead && e.address >> 28 == 0x8);
        }
        EXPECT_GT(timer_reads, 2u);
        EXPECT_GT(mode_reads, 0u);
        // Catches code that still uses a built-in address; the counts above would not notice a
        // stray access to the old place as long as the new one is read as well.
        EXPECT_EQ(default_ports, 0u);
        EXPECT_EQ(*s.Variable<uint64_t>("PcdPciExpressBaseAddress"), 0xC0000000u);
        // A frequency of zero would mean that the timer was read but the measurement gave no
        // result.
        EXPECT_NE(*s.Variable<uint64_t>("mPerformanceCounterFrequency"), 0u);
      },
      "platform");
}

// Boards whose primary UART lies elsewhere (0x2E8), or whose UARTs' registers lie 4
// ports apart: the simulated UARTs decode exactly where the board file says, on both
// engines, so the primary's line carries the start-up's text, no access goes unanswered
// and the report names the UART by its base and splits the time as on the default board.
TEST(BuiltBoards, UartsDecodeWhereTheBoardPutsThem) {
  // The stride applies to both UARTs: with 4, the primary covers 0x3E8..0x404 and the secondary
  // 0x2F8..0x314, which do not overlap.
  struct Case {
    const char *variant;
    uint16_t base, stride;
    const char *report_line, *vcd_line;
  } cases[] = {
      {.variant = "uart-2e8",
       .base = 0x2E8,
       .stride = 1,
       .report_line = "UART primary 0x2E8: 115200 bit/s (divisor 1)\n",
       .vcd_line = "primary_2e8_tx"},
      {.variant = "uart-stride4",
       .base = 0x3E8,
       .stride = 4,
       .report_line = "UART primary 0x3E8: 115200 bit/s (divisor 1)\n",
       .vcd_line = "primary_3e8_tx"},
  };
  // Observe() gives control bytes in escaped form, so each line end is the four characters \r\n
  // here and not a CR and an LF.
  const std::string text =
      "[VANTREL] VantrelEntryPoint BEGIN\\r\\n[XELOR_SMM] XelorSmm4v0EntryPoint BEGIN\\r\\n"
      "[XELOR_SMM] XelorSmm4v0EntryPoint END (Success)\\r\\n[VANTREL] VantrelEntryPoint END (Success)\\r\\n";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.variant);
    RunBothWays(
        sim::Scenario{},
        [&](Session &s) {
          EXPECT_EQ(s.platform().uart_base(), c.base);
          EXPECT_EQ(s.platform().uart_stride(), c.stride);
          cli::RunChoices run;
          uint64_t origin = 0;
          size_t end = 0;
          // RunBoot also fills in origin, which WriteVcd below needs as the start of its time
          // scale, so the boot has to come first.
          const cli::RunReport r = cli::RunBoot(s, sim::Scenario{}, run, origin, end);
          EXPECT_EQ(r.status, EFI_SUCCESS);
          EXPECT_TRUE(r.unanswered.empty());
          // Checks the trace itself, entry by entry, so a failure names the access; the report's
          // own list of unanswered accesses was checked just above.
          for (const auto &e : s.platform().machine().Trace())
            if (e.kind == sim::TraceKind::IoRead || e.kind == sim::TraceKind::IoWrite)
              EXPECT_NE(e.part, sim::Part::None) << e.ToString();
          const auto seen = s.platform().Observe();
          EXPECT_EQ(seen.at("uart0.bytes"), text);
          EXPECT_EQ(seen.at("uart1.bytes"), text);
          EXPECT_EQ(seen.at("uart0.lost"), "0");
          // The same split as the default board's: the same accesses, elsewhere.
          std::vector<std::pair<std::string, std::string>> phases;
          // Durations are compared as the report prints them, rounded, so a change in timing too
          // small to show there does not fail the test.
          for (const auto &p : r.phases) phases.push_back({p.name, cli::Duration(p.ps)});
          const std::vector<std::pair<std::string, std::string>> want = {
              {"Super I/O set-up", "28 µs"},
              {"UART set-up", "32 µs"},
              {"message \"[VANTREL] VantrelEntryPoint BEGIN\"", "2.79 ms"},
              {"message \"[XELOR_SMM] XelorSmm4v0EntryPoint BEGIN\"", "3.06 ms"},
              {"message \"[XELOR_SMM] XelorSmm4v0EntryPoint END (Success)\"", "4.94 ms"},
              {"message \"[VANTREL] VantrelEntryPoint END (Success)\"", "2.89 ms"},
              {"timer measurement", "0 ns"},
              {"CMOS, service calls and the rest", "10 µs"}};
          EXPECT_EQ(phases, want);
          for (const auto &m : r.messages) EXPECT_TRUE(m.on_console) << m.text;
          std::ostringstream report, vcd;
          cli::PrintText(r, s, report);
          EXPECT_NE(report.str().find(c.report_line), std::string::npos) << report.str();
          cli::WriteVcd(vcd, s.platform(), s.platform().machine().Trace(), origin);
          // In a VCD file this declares a one-bit wire with the identifier code '!', followed by
          // its name, which holds the UART's base in lower-case hex.
          EXPECT_NE(vcd.str().find(std::string("$var wire 1 ! ") + c.vcd_line + " $end"), std::string::npos);
        },
        c.variant);
  }
}

// A platform whose UART is not where the image writes: every access to the image's
// ports is counted, shown in the report by port and given its own phase of the time.
TEST(BuiltBoards, AccessesNoDeviceAnswersAreCountedAndShown) {
  sim::Scenario scenario;
  // Overrides the base that the platform would otherwise take from the image's record, so the
  // hardware and the image disagree.
  scenario.uart_base = 0x3F8;  // the image's primary is at 0x2E8
  RunBothWays(
      scenario,
      [&](Session &s) {
        cli::RunChoices run;
        uint64_t origin = 0;
        size_t end = 0;
        const cli::RunReport r = cli::RunBoot(s, scenario, run, origin, end);
        std::ostringstream report;
        cli::PrintText(r, s, report);
        // The four start-up messages with their line ends are 35 + 41 + 49 + 43 = 168 bytes, and
        // register 0 is written once more than that. Port 0x2ED is the base plus 5, the line
        // status register.
        for (const char *want : {"\n169 writes to 0x2E8, where no device answers\n",
                                 "\n14 reads of 0x2ED, where no device answers (all ones)\n",
                                 "\n     210 µs  accesses to ports where no device answers\n"})
          EXPECT_NE(report.str().find(want), std::string::npos) << want << "\n" << report.str();
        uint64_t unanswered = 0;
        // At 1,000,000 ps, or 1 µs, per access, the 210 µs in the report stand for 210 accesses:
        // 169 + 14 = 183 on the two ports listed above and 27 on others.
        for (const auto &u : r.unanswered) unanswered += u.reads + u.writes;
        // If the phase were missing this loop would check nothing; the search for its line in the
        // report above covers that case.
        for (const auto &p : r.phases)
          if (p.name == "accesses to ports where no device answers") EXPECT_EQ(p.ps, unanswered * 1'000'000);
      },
      "uart-2e8");
}

// A chipset layout the simulated platform cannot build is refused when the session
// starts, naming what collides.
TEST(BuiltBoards, CollidingChipsetLayoutIsRefused) {
  // An empty optional leaves that base as the board has it. Both ACPI rows collide through the PM
  // timer at base + 8: 0x3F0 + 8 = 0x3F8 is the primary UART's first port, and 0x68 + 8 = 0x70 is
  // the CMOS index port.
  struct Case {
    EngineKind engine;
    std::optional<uint16_t> acpi_io_base;
    std::optional<uint64_t> pci_express_base;
    const char *message;
  } cases[] = {
      {.engine = EngineKind::Host,
       .acpi_io_base = 0x3F0,
       .pci_express_base = std::nullopt,
       .message = "simulated uart: port 0x03F8 is taken by the pm-timer"},
      {.engine = EngineKind::Image,
       .acpi_io_base = 0x68,
       .pci_express_base = std::nullopt,
       .message = "simulated pm-timer: port 0x0070 is taken by the cmos"},
      // The emulated image's memory lies at fixed addresses (the host build's anywhere).
      {.engine = EngineKind::Image,
       .acpi_io_base = std::nullopt,
       .pci_express_base = 0x10000000,
       .message = "simulated pci-express: the PCI Express window at 0x10000000 overlaps simulated boot memory"},
      {.engine = EngineKind::Image,
       .acpi_io_base = std::nullopt,
       .pci_express_base = 0x70000000,
       .message = "simulated pci-express: the PCI Express window at 0x70000000 overlaps simulated SMRAM memory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    sim::Scenario scenario;
    // These overrides go straight to the platform and not through the board file reader, so its
    // overlap checks do not apply and the platform has to find the collision.
    scenario.acpi_io_base = c.acpi_io_base;
    scenario.pci_express_base = c.pci_express_base;
    try {
      // The constructor alone is under test: it must throw before any module code is called.
      TestSession session(scenario, c.engine);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &e) {
      // Both sides are C strings, and EXPECT_EQ would compare their addresses; converting one to
      // std::string makes it compare the text.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace vantrel::test
