// The packaging tool: firmware file and volume layout, the checking reader, dependency
// expressions, the command line, and a cross-check with an independent parser (UEFIExtract).
#include "Depex.h"
#include "Ffs.h"
#include "PackageModule.h"
#include "SessionHelpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

using namespace vantrel::package;
namespace fs = std::filesystem;

namespace {

using vantrel::test::ReadBytes;
using vantrel::test::RunCommand;
using vantrel::test::RunResult;

const char *const kUefiExtract = "/usr/bin/UEFIExtract";

// A small PE32+-shaped blob: DOS header, PE signature, x64 COFF header, PE32+ optional
// header with the boot-service-driver subsystem, then filler that varies byte to byte.
Bytes FixtureImage() {
  Bytes b(0x400, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Write32(&b[0x3C], 0x80);
  b[0x80] = 'P';
  b[0x81] = 'E';
  Write16(&b[0x84], 0x8664);   // Machine
  Write16(&b[0x94], 0xF0);     // SizeOfOptionalHeader
  Write16(&b[0x96], 0x2022);   // Characteristics
  Write16(&b[0x98], 0x20B);    // Magic
  Write16(&b[0x98 + 68], 11);  // Subsystem
  for (std::size_t i = 0x200; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

// A driver the runner's PE checker accepts: the image engine's fixture.
Bytes LoadableImage() { return ReadBytes(vantrel::test::kFixture); }

// Layout of the fixture file, worked out by hand: 24-byte header, depex section (6 bytes) at
// 0x18 padded to 0x20, PE32 section (4 + 0x400) at 0x20, UI section (4 + 16) at 0x424, version
// section (4 + 2 + 8) at 0x438, end at 0x446.
constexpr std::size_t kPe32At = 0x20, kUiAt = 0x424, kVersionAt = 0x438, kFileEnd = 0x446;
constexpr std::size_t kFileInVolume = 0x48;

FileContents ModuleContents(Bytes image, bool data_checksum = true) {
  FileContents c;
  c.name = kModuleFileGuid;
  c.depex = EncodeDepex(ParseDepexWords(kModuleDepex));
  c.image = std::move(image);
  c.user_interface_name = kModuleName;
  c.build_number = kModuleBuildNumber;
  c.version = kModuleVersion;
  c.data_checksum = data_checksum;
  return c;
}

void WriteBytes(const fs::path &path, const Bytes &data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string ReadText(const fs::path &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Quote(const fs::path &p) { return "'" + p.string() + "'"; }

std::string ToolPath() { return std::string(VANTREL_BUILD_DIR) + "/vantrel-package"; }

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vantrel-package-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path &path() const { return path_; }

 private:
  fs::path path_;
};

std::string ErrorOf(auto &&read) {
  try {
    read();
  } catch (const FormatError &e) {
    return e.what();
  }
  return "(accepted)";
}

}  // namespace

// ---- layout written ----

TEST(PackageFormat, FileHasTheSmmLayout) {
  Bytes image = FixtureImage();
  Bytes f = BuildFile(ModuleContents(image));
  ASSERT_EQ(f.size(), kFileEnd);

  // Header: name, type SMM, checksum attribute, 24-bit size, state of a valid file in a
  // volume erasing to 0xFF; header sums to 0 with the file checksum and state left out.
  EXPECT_TRUE(std::equal(kModuleFileGuid.bytes.begin(), kModuleFileGuid.bytes.end(), f.begin()));
  EXPECT_EQ(f[0x12], 0x0A);
  EXPECT_EQ(f[0x13], 0x40);
  EXPECT_EQ(Read24(&f[0x14]), kFileEnd);
  EXPECT_EQ(f[0x17], 0xF8);
  EXPECT_EQ(static_cast<std::uint8_t>(Sum8(f.data(), 24) - f[0x11] - f[0x17]), 0);
  EXPECT_EQ(static_cast<std::uint8_t>(Sum8(f.data() + 24, f.size() - 24) + f[0x11]), 0);

  // Sections: depex TRUE END, then PE32 at the next 4-byte boundary with the image bytes,
  // then the name and the version as NUL-terminated UCS-2.
  EXPECT_EQ(Bytes(f.begin() + 0x18, f.begin() + kPe32At), (Bytes{0x06, 0x00, 0x00, 0x1C, 0x06, 0x08, 0x00, 0x00}));
  EXPECT_EQ(Bytes(f.begin() + kPe32At, f.begin() + kPe32At + 4), (Bytes{0x04, 0x04, 0x00, 0x10}));
  EXPECT_EQ(Bytes(f.begin() + kPe32At + 4, f.begin() + kUiAt), image);
  const Bytes ui = {0x14, 0, 0, 0x15, 'V', 0, 'a', 0, 'n', 0, 't', 0, 'r', 0, 'e', 0, 'l', 0, 0, 0};
  EXPECT_EQ(Bytes(f.begin() + kUiAt, f.begin() + kVersionAt), ui);
  const Bytes version = {0x0E, 0, 0, 0x14, 0, 0, '1', 0, '.', 0, '0', 0, 0, 0};
  EXPECT_EQ(Bytes(f.begin() + kVersionAt, f.end()), version);

  // Without the checksum attribute the data checksum is the fixed value.
  Bytes fixed = BuildFile(ModuleContents(image, false));
  EXPECT_EQ(fixed[0x13], 0x00);
  EXPECT_EQ(fixed[0x11], 0xAA);
  EXPECT_EQ(static_cast<std::uint8_t>(Sum8(fixed.data(), 24) - fixed[0x11] - fixed[0x17]), 0);
}

TEST(PackageFormat, VolumeHasTheFfs2Layout) {
  Bytes f = BuildFile(ModuleContents(FixtureImage()));
  Bytes v = BuildVolume(f);
  ASSERT_EQ(v.size(), 4096u);
  EXPECT_TRUE(std::all_of(v.begin(), v.begin() + 16, [](std::uint8_t b) { return b == 0; }));
  const Bytes ffs2 = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F, 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
  EXPECT_EQ(Bytes(v.begin() + 0x10, v.begin() + 0x20), ffs2);
  EXPECT_EQ(Read64(&v[0x20]), 4096u);
  EXPECT_EQ(Bytes(v.begin() + 0x28, v.begin() + 0x2C), (Bytes{'_', 'F', 'V', 'H'}));
  EXPECT_TRUE(Read32(&v[0x2C]) & 0x800) << "erase polarity 1";
  EXPECT_EQ(Read16(&v[0x30]), 0x48);
  EXPECT_EQ(Read16(&v[0x34]), 0);
  EXPECT_EQ(v[0x37], 2);
  EXPECT_EQ(Bytes(v.begin() + 0x38, v.begin() + 0x48), (Bytes{1, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Sum16(v.data(), 0x48), 0);
  EXPECT_EQ(Bytes(v.begin() + kFileInVolume, v.begin() + kFileInVolume + f.size()), f);
  EXPECT_TRUE(std::all_of(v.begin() + kFileInVolume + f.size(), v.end(), [](std::uint8_t b) { return b == 0xFF; }));

  // The file size is 2 mod 4 (the version section ends it), so the largest file one block
  // holds leaves 2 erased bytes: a 0xF70-byte image. The next size up takes a second block.
  Bytes image = FixtureImage();
  image.resize(0xF70, 0x5A);
  Bytes one = BuildVolume(BuildFile(ModuleContents(image)));
  EXPECT_EQ(one.size(), 4096u);
  EXPECT_EQ(ReadVolume(one).free_size, 2u);
  image.resize(0xF74, 0x5A);
  Bytes two = BuildVolume(BuildFile(ModuleContents(image)));
  EXPECT_EQ(two.size(), 8192u);
  EXPECT_EQ(Read32(&two[0x38]), 2u);
  EXPECT_NO_THROW(ReadVolume(two));
}

// ---- reader ----

TEST(PackageReader, AcceptsWhatIsWrittenWithEitherChecksumMode) {
  Bytes image = FixtureImage();
  for (bool data_checksum : {true, false}) {
    SCOPED_TRACE(data_checksum ? "data checksum" : "fixed checksum");
    Bytes f = BuildFile(ModuleContents(image, data_checksum));
    FileInfo file = ReadFile(f.data(), f.size());
    EXPECT_EQ(file.name, kModuleFileGuid);
    EXPECT_EQ(file.type, kFileTypeSmm);
    EXPECT_EQ(file.size, f.size());
    ASSERT_EQ(file.sections.size(), 4u);
    const std::uint8_t types[] = {0x1C, 0x10, 0x15, 0x14};
    const std::size_t offsets[] = {0x18, kPe32At, kUiAt, kVersionAt};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(file.sections[i].type, types[i]);
      EXPECT_EQ(file.sections[i].offset, offsets[i]);
    }
    ASSERT_TRUE(file.sections[0].depex);
    EXPECT_EQ(DepexToWords(*file.sections[0].depex), "TRUE");
    EXPECT_EQ(file.sections[1].body, image);
    ASSERT_TRUE(file.sections[1].pe);
    EXPECT_EQ(file.sections[1].pe->machine, 0x8664);
    EXPECT_EQ(file.sections[1].pe->magic, 0x20B);
    EXPECT_EQ(file.sections[2].text, "Vantrel");
    EXPECT_EQ(file.sections[3].text, "1.0");
    EXPECT_EQ(file.sections[3].build_number, kModuleBuildNumber);

    VolumeInfo volume = ReadVolume(BuildVolume(f));
    ASSERT_EQ(volume.files.size(), 1u);
    EXPECT_EQ(volume.files[0].offset, kFileInVolume);
    EXPECT_EQ(volume.files[0].name, kModuleFileGuid);
    EXPECT_EQ(volume.free_offset, kFileInVolume + kFileEnd);
    EXPECT_EQ(volume.free_size, 4096 - kFileInVolume - kFileEnd);
  }
}

TEST(PackageReader, RefusesDamageNamingWhatIsWrong) {
  const Bytes file = BuildFile(ModuleContents(FixtureImage()));
  const Bytes fixed = BuildFile(ModuleContents(FixtureImage(), false));
  const Bytes volume = BuildVolume(file);
  struct Case {
    const char *what;
    const Bytes *data;
    std::size_t offset;
    std::uint8_t flip;  // XOR mask
    const char *message;
  };
  const Case cases[] = {
      {.what = "file header: name",
       .data = &file,
       .offset = 0x03,
       .flip = 0x01,
       .message = "file header: checksum wrong"},
      {.what = "file header: size",
       .data = &file,
       .offset = 0x14,
       .flip = 0x04,
       .message = "file header: checksum wrong"},
      {.what = "file state: deleted",
       .data = &file,
       .offset = 0x17,
       .flip = 0x10,
       .message = "state byte 0xE8 means deleted"},
      {.what = "section header: PE32 size",
       .data = &file,
       .offset = kPe32At + 1,
       .flip = 0x01,
       .message = "section at file offset 0x20 (PE32 0x10): size 1284 runs past the end"},
      {.what = "section header: UI type",
       .data = &file,
       .offset = kUiAt + 3,
       .flip = 0x08,
       .message = "section at file offset 0x424 (unknown 0x1D): unknown section type"},
      {.what = "section header: UI turned VERSION",
       .data = &file,
       .offset = kUiAt + 3,
       .flip = 0x01,
       .message = "more than one VERSION 0x14 section"},
      {.what = "depex body: END turned SOR",
       .data = &file,
       .offset = 0x1D,
       .flip = 0x01,
       .message = "SOR at offset 1 is allowed only as the first opcode"},
      {.what = "PE32 body",
       .data = &file,
       .offset = kPe32At + 4 + 0x300,
       .flip = 0x80,
       .message = "data checksum wrong"},
      {.what = "PE32 body: DOS signature",
       .data = &file,
       .offset = kPe32At + 4,
       .flip = 0x01,
       .message = "PE32 body has no DOS header"},
      {.what = "fixed checksum byte",
       .data = &fixed,
       .offset = 0x11,
       .flip = 0x01,
       .message = "data checksum 0xAB with the checksum attribute clear, expected 0xAA"},
      {.what = "volume header: attributes",
       .data = &volume,
       .offset = 0x2C,
       .flip = 0x01,
       .message = "volume header: checksum wrong"},
      {.what = "volume header: file system",
       .data = &volume,
       .offset = 0x10,
       .flip = 0x01,
       .message = "volume header: checksum wrong"},
      {.what = "volume header: signature",
       .data = &volume,
       .offset = 0x28,
       .flip = 0x01,
       .message = "volume header: signature"},
      {.what = "file header in volume",
       .data = &volume,
       .offset = kFileInVolume + 0x12,
       .flip = 0x01,
       .message = "file at volume offset 0x48: file header: checksum wrong"},
      {.what = "PE32 body in volume",
       .data = &volume,
       .offset = kFileInVolume + kPe32At + 0x100,
       .flip = 0x02,
       .message = "file at volume offset 0x48: file 8F0519C4-73A1-4D40-B7B1-CE98979F6677: data checksum wrong"},
      {.what = "free space",
       .data = &volume,
       .offset = 0xF00,
       .flip = 0x01,
       .message = "free space from 0x48E: byte 0xFE at 0xF00 is not erased"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes damaged = *c.data;
    damaged[c.offset] ^= c.flip;
    std::string error = c.data == &volume ? ErrorOf([&] { ReadVolume(damaged); })
                                          : ErrorOf([&] { ReadFile(damaged.data(), damaged.size()); });
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }

  // The fixed checksum does not cover the data: a changed body byte passes there.
  Bytes body = fixed;
  body[kPe32At + 4 + 0x300] ^= 0x80;
  EXPECT_NO_THROW(ReadFile(body.data(), body.size()));

  // A cut volume no longer matches its FvLength; a cut file its Size.
  Bytes cut(volume.begin(), volume.end() - 8);
  EXPECT_NE(ErrorOf([&] { ReadVolume(cut); }).find("FvLength 0x1000 but the volume holds 0xFF8 bytes"),
            std::string::npos);
  EXPECT_NE(ErrorOf([&] { ReadFile(file.data(), file.size() - 1); }).find("runs past the end (1093 bytes available)"),
            std::string::npos);
}

// ---- dependency expressions ----

TEST(PackageDepex, RoundTripsAnExpressionAndPrintsItInWords) {
  const Guid a = *Guid::Parse("F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191");
  const Guid b = *Guid::Parse("{c2702b74-800c-4131-8746-8fb5b89ce4ac}");
  const DepexExpression e = {
      {DepexOpcode::Push, a}, {DepexOpcode::Push, b}, {DepexOpcode::And}, {DepexOpcode::Not}, {DepexOpcode::End}};
  Bytes expected = {0x02, 0xB7, 0xBF, 0xCC, 0xF4, 0xE0, 0xF6, 0xFD, 0x47, 0x9D, 0xD4, 0x10, 0xA8,
                    0xF1, 0x50, 0xC1, 0x91, 0x02, 0x74, 0x2B, 0x70, 0xC2, 0x0C, 0x80, 0x31, 0x41,
                    0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC, 0x03, 0x05, 0x08};
  Bytes bytes = EncodeDepex(e);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(DecodeDepex(bytes.data(), bytes.size()), e);
  EXPECT_EQ(DepexToWords(e), "NOT (F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191 AND C2702B74-800C-4131-8746-8FB5B89CE4AC)");
  EXPECT_EQ(ParseDepexWords("PUSH " + a.ToString() + " push " + b.ToString() + " AND NOT END"), e);
  EXPECT_EQ(EncodeDepex(ParseDepexWords(kModuleDepex)), (Bytes{0x06, 0x08}));

  // The reader takes the ordering opcodes the writer does not produce.
  auto words = [](Bytes raw) { return DepexToWords(DecodeDepex(raw.data(), raw.size())); };
  Bytes before = {0x00};
  before.insert(before.end(), a.bytes.begin(), a.bytes.end());
  before.push_back(0x08);
  EXPECT_EQ(words(before), "BEFORE F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191");
  EXPECT_EQ(words({0x09, 0x06, 0x07, 0x04, 0x06, 0x03, 0x08}), "SOR (TRUE OR FALSE) AND TRUE");
  EXPECT_EQ(words({0x06, 0x07, 0x06, 0x03, 0x04, 0x08}), "TRUE OR (FALSE AND TRUE)");
}

TEST(PackageDepex, RefusesMalformedExpressions) {
  const std::pair<Bytes, const char *> cases[] = {
      {{0x03, 0x08}, "AND at offset 0 needs two operands"},
      {{0x06, 0x05, 0x05, 0x04, 0x08}, "OR at offset 3 needs two operands"},
      {{0x05, 0x08}, "NOT at offset 0 needs an operand"},
      {{0x02, 0x01, 0x02, 0x03}, "PUSH at offset 0 has a truncated GUID"},
      {{0x06}, "expression has no END"},
      {{}, "expression has no END"},
      {{0x06, 0x08, 0x06}, "1 bytes after END at offset 1"},
      {{0x06, 0x06, 0x08}, "END at offset 2 leaves 2 values, expected 1"},
      {{0x08}, "END at offset 0 leaves 0 values"},
      {{0x0A, 0x08}, "unknown opcode 0x0A at offset 0"},
      {{0x06, 0x09, 0x08}, "SOR at offset 1 is allowed only as the first opcode"},
      {{0x09, 0x08}, "END at offset 1 leaves 0 values"},
  };
  for (const auto &[raw, message] : cases) {
    SCOPED_TRACE(message);
    EXPECT_NE(ErrorOf([&] { DecodeDepex(raw.data(), raw.size()); }).find(message), std::string::npos)
        << ErrorOf([&] { DecodeDepex(raw.data(), raw.size()); });
  }
  Bytes after = {0x06, 0x01};
  after.insert(after.end(), 16, 0x11);
  after.push_back(0x08);
  EXPECT_NE(ErrorOf([&] { DecodeDepex(after.data(), after.size()); }).find("AFTER at offset 1 must be the only opcode"),
            std::string::npos);

  // The writer refuses the same faults and the ordering opcodes.
  EXPECT_NE(ErrorOf([] {
              EncodeDepex({{DepexOpcode::True}, {DepexOpcode::Or}, {DepexOpcode::End}});
            }).find("OR at offset 1 needs two operands"),
            std::string::npos);
  EXPECT_NE(ErrorOf([] { EncodeDepex({{DepexOpcode::True}}); }).find("no END"), std::string::npos);
  EXPECT_NE(ErrorOf([] {
              EncodeDepex({{DepexOpcode::Before}, {DepexOpcode::End}});
            }).find("read but not written"),
            std::string::npos);
  EXPECT_NE(ErrorOf([] { ParseDepexWords("PUSH not-a-guid END"); }).find("is not a GUID"), std::string::npos);
  EXPECT_NE(ErrorOf([] { ParseDepexWords("TRUE XOR END"); }).find("unknown word 'XOR'"), std::string::npos);
}

// ---- command line ----

TEST(PackageTool, WritesChecksAndRefuses) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const Bytes image = LoadableImage();
  ASSERT_FALSE(image.empty()) << vantrel::test::kFixture;
  WriteBytes(dir.path() / "image.efi", image);
  const std::string tool = Quote(ToolPath());
  const fs::path ffs = dir.path() / "out.ffs", fv = dir.path() / "out.fv";

  RunResult made =
      RunCommand(tool + " --image " + Quote(dir.path() / "image.efi") + " --ffs " + Quote(ffs) + " --fv " + Quote(fv));
  ASSERT_EQ(made.status, 0) << made.output;
  EXPECT_NE(made.output.find(kModuleFileGuid.ToString()), std::string::npos) << made.output;
  const Bytes file = BuildFile(ModuleContents(image));
  EXPECT_EQ(ReadBytes(ffs), file);
  EXPECT_EQ(ReadBytes(fv), BuildVolume(file));
  EXPECT_FALSE(fs::exists(ffs.string() + ".tmp"));

  for (const fs::path &p : {ffs, fv}) {
    RunResult checked = RunCommand(tool + " --check " + Quote(p));
    EXPECT_EQ(checked.status, 0) << checked.output;
    for (const std::string &expected :
         {std::string("8F0519C4-73A1-4D40-B7B1-CE98979F6677"), std::string("type SMM 0x0A"),
          std::string("SMM_DEPEX 0x1C"), std::string(": TRUE"),
          "PE32+ image, " + std::to_string(image.size()) + " bytes", std::string("\"Vantrel\""),
          std::string("build 0, \"1.0\""), std::string(": OK")})
      EXPECT_NE(checked.output.find(expected), std::string::npos) << expected << "\n" << checked.output;
  }

  // A damaged copy (named without a telling extension: the volume is recognised by content).
  Bytes damaged = ReadBytes(fv);
  damaged[kFileInVolume + kPe32At + 0x200] ^= 1;
  WriteBytes(dir.path() / "damaged.bin", damaged);
  RunResult refused = RunCommand(tool + " --check " + Quote(dir.path() / "damaged.bin"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("damaged.bin: file at volume offset 0x48: file 8F0519C4-73A1-4D40-B7B1-CE98979F6677: "
                                "data checksum wrong"),
            std::string::npos)
      << refused.output;

  RunResult bad = RunCommand(tool + " --frobnicate");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.output.find("unknown option '--frobnicate'"), std::string::npos) << bad.output;
  RunResult missing = RunCommand(tool + " --image " + Quote(dir.path() / "image.efi"));
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.output.find("at least one of --ffs, --fv"), std::string::npos) << missing.output;
  RunResult no_image = RunCommand(tool + " --image " + Quote(dir.path() / "absent.efi") + " --ffs " + Quote(ffs));
  EXPECT_EQ(no_image.status, 2);
  EXPECT_NE(no_image.output.find("cannot open a driver image: No such file or directory"), std::string::npos)
      << no_image.output;
  RunResult help = RunCommand(tool + " --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("--check FILE"), std::string::npos) << help.output;

  // Another depex through the command line lands in the file as encoded.
  const std::string other = "PUSH 24E70042-D5C5-4260-8C39-0AD3AA32E93D NOT END";
  RunResult ordered = RunCommand(tool + " --image " + Quote(dir.path() / "image.efi") + " --ffs " + Quote(ffs) +
                                 " --depex '" + other + "'");
  ASSERT_EQ(ordered.status, 0) << ordered.output;
  Bytes with_depex = ReadBytes(ffs);
  FileInfo info = ReadFile(with_depex.data(), with_depex.size());
  ASSERT_NE(info.Find(kSectionSmmDepex), nullptr);
  EXPECT_EQ(info.Find(kSectionSmmDepex)->body, EncodeDepex(ParseDepexWords(other)));
  // The version section from the command line; a version or build the board file would
  // refuse is refused input.
  RunResult versioned = RunCommand(tool + " --image " + Quote(dir.path() / "image.efi") + " --ffs " + Quote(ffs) +
                                   " --version '2.1 rc-3' --build 7");
  ASSERT_EQ(versioned.status, 0) << versioned.output;
  const Bytes with_version = ReadBytes(ffs);
  const FileInfo version_info = ReadFile(with_version.data(), with_version.size());
  ASSERT_NE(version_info.Find(kSectionVersion), nullptr);
  EXPECT_EQ(version_info.Find(kSectionVersion)->text, "2.1 rc-3");
  EXPECT_EQ(version_info.Find(kSectionVersion)->build_number, 7);
  for (const auto &[arguments, message] : std::vector<std::pair<std::string, std::string>>{
           {"--build 65536", "vantrel-package: --build: 65536 does not fit UINT16 (16 bits): at most 65535"},
           {"--version '1.0\"'", "vantrel-package: --version: '1.0\"' is not a version: a version is 1 to 64 letters"},
           {"--version 'a#b'", "vantrel-package: --version: 'a#b' is not a version"}}) {
    RunResult refused_version =
        RunCommand(tool + " --image " + Quote(dir.path() / "image.efi") + " --ffs " + Quote(ffs) + " " + arguments);
    EXPECT_EQ(refused_version.status, 2) << arguments << ": " << refused_version.output;
    EXPECT_NE(refused_version.output.find(message), std::string::npos) << refused_version.output;
  }
  // A refused expression is refused input.
  RunResult bad_guid = RunCommand(tool + " --image " + Quote(dir.path() / "image.efi") + " --ffs " + Quote(ffs) +
                                  " --depex 'PUSH 1234 END'");
  EXPECT_EQ(bad_guid.status, 2) << bad_guid.output;
  EXPECT_NE(bad_guid.output.find("vantrel-package: --depex: depex: '1234' is not a GUID"), std::string::npos)
      << bad_guid.output;
}

// Inputs must be regular files of a possible size; outputs that are not regular files
// are written in place, never replaced, and a failed write is an error.
TEST(PackageTool, RefusesOddInputsAndNeverReplacesWhatIsNotAFile) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string tool = Quote(ToolPath());
  const fs::path image = dir.path() / "image.efi";
  WriteBytes(image, LoadableImage());
  const std::string pack = tool + " --image " + Quote(image);

  {
    std::ofstream big(dir.path() / "big.efi", std::ios::binary);
    big.seekp(0x1000000);
    big.put(0);
  }
  struct Refusal {
    std::string arguments;
    std::string message;
  };
  const std::vector<Refusal> inputs = {
      {"--check /dev/zero", "/dev/zero: not a regular file (a character device), expected a firmware file or volume"},
      {"--check " + Quote(dir.path()), ": is a directory, expected a firmware file or volume"},
      {"--image /dev/zero --ffs " + Quote(dir.path() / "x.ffs"), "/dev/zero: not a regular file (a character device)"},
      {"--image " + Quote(dir.path() / "big.efi") + " --ffs " + Quote(dir.path() / "x.ffs"),
       "big.efi: 16777217 bytes, larger than a driver image can be (at most 16777215)"},
  };
  for (const Refusal &r : inputs) {
    SCOPED_TRACE(r.arguments);
    RunResult run = RunCommand(tool + " " + r.arguments);
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find(r.message), std::string::npos) << run.output;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "x.ffs"));

  // A device is written in place: /dev/null takes it, /dev/full reports the full disk.
  RunResult to_null = RunCommand(pack + " --ffs /dev/null");
  EXPECT_EQ(to_null.status, 0) << to_null.output;
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  RunResult to_full = RunCommand(pack + " --ffs /dev/full");
  EXPECT_EQ(to_full.status, 3) << to_full.output;
  EXPECT_NE(to_full.output.find("cannot write /dev/full: No space left on device"), std::string::npos)
      << to_full.output;
  EXPECT_EQ(to_full.output.find("wrote"), std::string::npos) << to_full.output;
  EXPECT_TRUE(fs::is_character_file("/dev/full"));

  // A link stays a link; the file it points to gets the output.
  const fs::path real = dir.path() / "real.ffs", link = dir.path() / "link.ffs";
  WriteBytes(real, Bytes{1, 2, 3});
  fs::create_symlink(real, link);
  RunResult via_link = RunCommand(pack + " --ffs " + Quote(link));
  EXPECT_EQ(via_link.status, 0) << via_link.output;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadBytes(real), BuildFile(ModuleContents(LoadableImage())));
  // So does a link to a device.
  const fs::path full = dir.path() / "full.ffs";
  fs::create_symlink("/dev/full", full);
  EXPECT_EQ(RunCommand(pack + " --ffs " + Quote(full)).status, 3);
  EXPECT_TRUE(fs::is_symlink(full));

  // A pipe gets the bytes in place. The reader gives up after a while, and keeps none of
  // the command's output open, so that a tool that never opens the pipe fails the test
  // instead of hanging it.
  const fs::path fifo = dir.path() / "out.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  RunResult via_fifo = RunCommand("(timeout 20 cat " + Quote(fifo) + " > " + Quote(dir.path() / "from-fifo") +
                                  " 2>/dev/null &) ; " + pack + " --ffs " + Quote(fifo));
  EXPECT_EQ(via_fifo.status, 0) << via_fifo.output;
  EXPECT_TRUE(fs::is_fifo(fifo));

  // A directory is refused; nothing is left beside any output.
  RunResult to_dir = RunCommand(pack + " --ffs " + Quote(dir.path()));
  EXPECT_EQ(to_dir.status, 3) << to_dir.output;
  EXPECT_NE(to_dir.output.find("is a directory"), std::string::npos) << to_dir.output;
  for (const auto &entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().string().find(".ffs."), std::string::npos) << "left behind: " << entry.path();
}

namespace {

// Sets the header and data checksums of a file built and then edited.
void Reseal(Bytes &f) {
  f[0x10] = f[0x11] = 0;
  const std::uint8_t state = f[0x17];
  f[0x17] = 0;
  f[0x10] = static_cast<std::uint8_t>(-Sum8(f.data(), kFileHeaderSize));
  f[0x11] = static_cast<std::uint8_t>(-Sum8(f.data() + kFileHeaderSize, f.size() - kFileHeaderSize));
  f[0x17] = state;
}

// Sets the header checksum of a volume built and then edited.
void ResealVolume(Bytes &v) {
  Write16(&v[0x32], 0);
  Write16(&v[0x32], static_cast<std::uint16_t>(-Sum16(v.data(), Read16(&v[0x30]))));
}

}  // namespace

// Files whose checksums and sizes all agree but that an SMM core must not load, or that
// the volume format does not allow; --check refuses each, naming why.
TEST(PackageTool, CheckRefusesConsistentButWrongFiles) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const Bytes image = LoadableImage();
  ASSERT_FALSE(image.empty());
  const std::uint32_t pe = Read32(&image[0x3C]), opt = pe + 24;

  auto file = [&](auto edit) {
    FileContents c = ModuleContents(image);
    edit(c);
    return BuildFile(c);
  };
  auto with_image = [&](std::size_t offset, std::uint32_t value, int width) {
    return file([&](FileContents &c) {
      if (width == 2)
        Write16(&c.image[offset], static_cast<std::uint16_t>(value));
      else
        Write32(&c.image[offset], value);
    });
  };
  Bytes dxe_depex = file([](FileContents &) {});
  dxe_depex[0x18 + 3] = kSectionDxeDepex;
  Reseal(dxe_depex);
  Bytes zero_vector = BuildVolume(file([](FileContents &) {}));
  zero_vector[3] = 0x01;
  ResealVolume(zero_vector);
  Bytes aligned = BuildVolume(file([](FileContents &) {}));
  Write32(&aligned[0x2C], (Read32(&aligned[0x2C]) & ~kFvbAlignmentMask) | 31u << kFvbAlignmentShift);
  ResealVolume(aligned);

  struct Case {
    const char *what;
    Bytes data;
    const char *name;  // file name: the extension picks file or volume
    std::string message;
  };
  const std::vector<Case> cases = {
      {.what = "type DRIVER",
       .data = file([](FileContents &c) { c.type = 0x07; }),
       .name = "driver.ffs",
       .message = "type DRIVER 0x07 holds a PE32 image the SMM core would not load"},
      {.what = "undefined type",
       .data = file([](FileContents &c) { c.type = 0x42; }),
       .name = "undefined.ffs",
       .message = "undefined file type 0x42"},
      {.what = "DXE depex in an SMM file",
       .data = dxe_depex,
       .name = "dxe-depex.ffs",
       .message = "SMM 0x0A file has a DXE_DEPEX 0x13 section"},
      {.what = "PE32 body for another machine",
       .data = with_image(pe + 4, 0x014C, 2),
       .name = "ia32.ffs",
       .message = "machine type 0x14C is not AMD64"},
      {.what = "PE32 body of subsystem 10",
       .data = with_image(opt + 68, 10, 2),
       .name = "application.ffs",
       .message = "subsystem 10 is not EFI boot service driver (11)"},
      {.what = "PE32 body with SizeOfImage 0",
       .data = with_image(opt + 56, 0, 4),
       .name = "no-size.ffs",
       .message = "refused: image size 0x0"},
      {.what = "PE32 body without relocations",
       .data = with_image(opt + 112 + 5 * 8 + 4, 0, 4),
       .name = "fixed.ffs",
       .message = "no base relocation directory"},
      {.what = "zero file GUID",
       .data = file([](FileContents &c) { c.name = Guid{}; }),
       .name = "zero.ffs",
       .message = "the zero GUID is not a file name"},
      {.what = "all-ones file GUID",
       .data = file([](FileContents &c) { c.name.bytes.fill(0xFF); }),
       .name = "ones.ffs",
       .message = "the all-ones GUID is not a file name"},
      {.what = "PE32 body refused inside a volume",
       .data = BuildVolume(with_image(opt + 68, 10, 2)),
       .name = "application.fv",
       .message =
           "file at volume offset 0x48: file 8F0519C4-73A1-4D40-B7B1-CE98979F6677: PE32 section at file offset 0x20: "
           "refused: subsystem 10"},
      {.what = "non-zero ZeroVector",
       .data = zero_vector,
       .name = "vector.fv",
       .message = "volume header: ZeroVector is not zero"},
      {.what = "absurd volume alignment",
       .data = aligned,
       .name = "aligned.fv",
       .message = "volume header: alignment 2^31 bytes exceeds the"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(dir.path() / c.name, c.data);
    RunResult r = RunCommand(Quote(ToolPath()) + " --check " + Quote(dir.path() / c.name));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(": OK"), std::string::npos) << r.output;
  }

  // A deleted copy ahead of the live file is passed over, not refused.
  Bytes deleted = file([](FileContents &) {});
  deleted[0x17] =
      static_cast<std::uint8_t>(~(kFileHeaderConstruction | kFileHeaderValid | kFileDataValid | kFileDeleted));
  Bytes both = deleted;
  both.resize(AlignUp(both.size(), kFileAlignment), 0xFF);
  const Bytes live = file([](FileContents &) {});
  both.insert(both.end(), live.begin(), live.end());
  WriteBytes(dir.path() / "deleted.fv", BuildVolume(both));
  RunResult r = RunCommand(Quote(ToolPath()) + " --check " + Quote(dir.path() / "deleted.fv"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("at 0x48: deleted file, skipped"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("type SMM 0x0A"), std::string::npos) << r.output;
}

// ---- independent parser ----

namespace {

// "Key: value" lines of an UEFIExtract info.txt.
std::vector<std::pair<std::string, std::string>> InfoLines(const fs::path &dir) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::ifstream in(dir / "info.txt");
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(": ");
    if (colon != std::string::npos) lines.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return lines;
}

bool HasLine(const fs::path &dir, const std::string &key, const std::string &value) {
  for (const auto &[k, v] : InfoLines(dir))
    if (k == key && v == value) return true;
  return false;
}

// A volume holding only a driver has no volume top file (the reset-vector file of a boot
// volume); UEFIExtract notes that for every such image. Any other line is a complaint.
const char *const kNoTopFileNotice = "parse: not a single Volume Top File is found, the image may be corrupted";

std::vector<std::string> Complaints(const std::string &output) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    if (!line.empty() && line != kNoTopFileNotice) out.push_back(line);
    start = end + 1;
  }
  return out;
}

RunResult Extract(const TempDir &dir, const Bytes &volume) {
  WriteBytes(dir.path() / "Vantrel.fv", volume);
  return RunCommand("cd " + Quote(dir.path()) + " && " + kUefiExtract + " Vantrel.fv all");
}

// Runs UEFIExtract on a copy of `volume` and checks what it found against `image`.
void ExpectUefiExtractAgrees(const Bytes &volume, const Bytes &image) {
  ASSERT_TRUE(fs::exists(kUefiExtract)) << kUefiExtract << " is missing (Debian package uefitool-cli)";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  RunResult r = Extract(dir, volume);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Complaints(r.output).empty()) << r.output;

  const fs::path dump = dir.path() / "Vantrel.fv.dump";
  ASSERT_TRUE(fs::is_directory(dump)) << r.output;
  std::vector<fs::path> found;
  bool volume_checked = false;
  for (const auto &entry : fs::recursive_directory_iterator(dump)) {
    if (entry.path().filename() != "info.txt") continue;
    fs::path node = entry.path().parent_path();
    std::string info = ReadText(entry.path());
    EXPECT_EQ(info.find("invalid"), std::string::npos) << entry.path() << "\n" << info;
    if (HasLine(node, "File GUID", kModuleFileGuid.ToString())) found.push_back(node);
    if (HasLine(node, "Type", "Volume")) {
      volume_checked = true;
      EXPECT_TRUE(HasLine(node, "Subtype", "FFSv2")) << info;
      EXPECT_TRUE(HasLine(node, "Erase polarity", "1")) << info;
      EXPECT_TRUE(HasLine(node, "Revision", "2")) << info;
      EXPECT_NE(info.find("Checksum: "), std::string::npos) << info;
    }
  }
  EXPECT_TRUE(volume_checked);
  ASSERT_EQ(found.size(), 1u) << "file " << kModuleFileGuid.ToString() << " found " << found.size() << " times";

  const fs::path file = found[0];
  EXPECT_TRUE(HasLine(file, "Type", "0Ah"));
  EXPECT_TRUE(HasLine(file, "Subtype", "SMM module"));
  EXPECT_TRUE(HasLine(file, "Text", "Vantrel"));
  EXPECT_TRUE(HasLine(file, "State", "F8h"));
  std::string file_info = ReadText(file / "info.txt");
  EXPECT_NE(file_info.find("Header checksum: "), std::string::npos) << file_info;
  EXPECT_NE(file_info.find("Data checksum: "), std::string::npos) << file_info;

  int pe32 = 0, ui = 0, depex = 0, version = 0;
  for (const auto &entry : fs::directory_iterator(file)) {
    if (!entry.is_directory()) continue;
    const fs::path s = entry.path();
    if (HasLine(s, "Subtype", "PE32 image")) {
      ++pe32;
      EXPECT_TRUE(ReadBytes(s / "body.bin") == image) << "PE32 body differs from the image";
    } else if (HasLine(s, "Subtype", "UI")) {
      ++ui;
      EXPECT_TRUE(HasLine(s, "Text", "Vantrel")) << ReadText(s / "info.txt");
    } else if (HasLine(s, "Subtype", "MM dependency")) {
      ++depex;
      EXPECT_EQ(ReadBytes(s / "body.bin"), (Bytes{0x06, 0x08}));
    } else if (HasLine(s, "Subtype", "Version")) {
      ++version;
      EXPECT_TRUE(HasLine(s, "Version string", "1.0")) << ReadText(s / "info.txt");
    } else {
      ADD_FAILURE() << "unexpected section " << s;
    }
  }
  EXPECT_EQ(pe32, 1);
  EXPECT_EQ(ui, 1);
  EXPECT_EQ(depex, 1);
  EXPECT_EQ(version, 1);
}

Bytes FirmwareFile(const char *name) { return ReadBytes(fs::path(VANTREL_FIRMWARE_DIR) / name); }

}  // namespace

TEST(PackageUefiExtract, FindsTheFixtureFileIntact) {
  const Bytes image = FixtureImage();
  ExpectUefiExtractAgrees(BuildVolume(BuildFile(ModuleContents(image))), image);
}

TEST(PackageUefiExtract, ComplainsAboutDamageThisTestWouldMiss) {
  // The clean run above counts as clean only if UEFIExtract speaks up on a damaged volume.
  ASSERT_TRUE(fs::exists(kUefiExtract)) << kUefiExtract << " is missing (Debian package uefitool-cli)";
  Bytes volume = BuildVolume(BuildFile(ModuleContents(FixtureImage())));
  for (std::size_t offset : {std::size_t{0x2C}, kFileInVolume + 0x12, kFileInVolume + kPe32At + 0x100}) {
    SCOPED_TRACE(offset);
    Bytes damaged = volume;
    damaged[offset] ^= 1;
    TempDir dir;
    RunResult r = Extract(dir, damaged);
    EXPECT_FALSE(Complaints(r.output).empty()) << r.output;
  }
}

TEST(PackageUefiExtract, FindsTheModuleInTheBuiltVolume) {
  const fs::path dir = VANTREL_FIRMWARE_DIR;
  ASSERT_TRUE(fs::exists(dir / "Vantrel.efi")) << "run make firmware first: " << dir / "Vantrel.efi";
  ASSERT_TRUE(fs::exists(dir / "Vantrel.ffs")) << dir / "Vantrel.ffs";
  ASSERT_TRUE(fs::exists(dir / "Vantrel.fv")) << dir / "Vantrel.fv";
  const Bytes image = FirmwareFile("Vantrel.efi");
  const Bytes ffs = FirmwareFile("Vantrel.ffs");
  const Bytes fv = FirmwareFile("Vantrel.fv");

  // What make wrote is what the library writes from the image now: nothing in it varies.
  const Bytes file = BuildFile(ModuleContents(image));
  EXPECT_TRUE(ffs == file) << "Vantrel.ffs differs from a fresh build of Vantrel.efi";
  EXPECT_TRUE(fv == BuildVolume(file)) << "Vantrel.fv differs from a fresh build of Vantrel.efi";

  FileInfo info = ReadFile(ffs.data(), ffs.size());
  ASSERT_NE(info.Find(kSectionPe32), nullptr);
  EXPECT_TRUE(info.Find(kSectionPe32)->body == image);
  ASSERT_TRUE(info.Find(kSectionPe32)->pe);
  EXPECT_EQ(info.Find(kSectionPe32)->pe->machine, 0x8664);
  EXPECT_EQ(info.Find(kSectionPe32)->pe->magic, 0x20B);
  VolumeInfo volume = ReadVolume(fv);
  ASSERT_EQ(volume.files.size(), 1u);
  EXPECT_EQ(volume.files[0].name, kModuleFileGuid);
  EXPECT_EQ(volume.length % 4096, 0u);

  ExpectUefiExtractAgrees(fv, image);
}
