// The PE32+ reader: the real image has the properties an SMM core and page protection
// need; broken or unsafe images are refused with their reason and never run; loading
// places sections at their RVAs, zero-fills, and relocates for the new base.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "Host/PeImage.h"
#include "Session.h"
#include "SessionHelpers.h"

namespace vantrel::test {
namespace {

// Field locations in a PE32+ file, for building broken copies.
struct Layout {
  // The offsets come from the bytes without a bounds check, so the buffer must hold an intact
  // image. The tests build a Layout from the good file and never from a broken copy. The optional
  // header's size is read from the file, which puts the section table right after it whatever its
  // length.
  explicit Layout(const std::vector<uint8_t> &b) {
    memcpy(&pe, &b[0x3C], 4);
    uint16_t opt_size;
    memcpy(&opt_size, &b[pe + 20], 2);
    memcpy(&sections, &b[pe + 6], 2);
    opt = pe + 24;
    table = opt + opt_size;
  }
  // File offset of data directory i, an 8-byte pair of RVA and size. Directory(5) is opt + 152;
  // adding 4 reaches the size alone, while a uint64_t written at the offset itself covers both
  // fields.
  uint32_t Directory(unsigned i) const { return opt + 112 + 8 * i; }
  // Returns the file offset of the 40-byte section header, not of the section's data; callers add
  // 12 for the RVA, 20 for the raw data offset or 36 for the flags. The comparison stops at 8
  // characters because a name that fills the field has no terminator. An absent name throws, so a
  // case cannot quietly patch the wrong place.
  uint32_t Section(const std::vector<uint8_t> &b, const char *name) const {
    for (unsigned i = 0; i < sections; ++i)
      if (strncmp(reinterpret_cast<const char *>(&b[table + 40 * i]), name, 8) == 0) return table + 40 * i;
    throw std::runtime_error(std::string("no section ") + name);
  }
  uint32_t pe = 0, opt = 0, table = 0;
  uint16_t sections = 0;
};

// T sets how many bytes are overwritten, so callers name it. Put with uint16_t at pe + 4 changes
// the machine alone; left to deduce int from the literal, it would also overwrite the section
// count behind it. memcpy is used because the offsets need not be aligned for T.
template <typename T>
void Put(std::vector<uint8_t> &b, size_t at, T value) {
  memcpy(&b[at], &value, sizeof(T));
}
template <typename T>
T Get(const std::vector<uint8_t> &b, size_t at) {
  T v;
  memcpy(&v, &b[at], sizeof(T));
  return v;
}

// An empty result means Parse accepted the bytes. Only PeError is turned into text; another
// exception type escapes and fails the test.
std::string RefusalOf(std::vector<uint8_t> bytes) {
  try {
    PeImage::Parse(std::move(bytes), "broken.efi");
  } catch (const PeError &e) {
    return e.what();
  }
  return "";
}

// The fixture and four built variants, so each test that loops over this list covers five files.
std::vector<std::string> Images() {
  std::vector<std::string> out = {kFixture};
  for (const char *variant : {"", "noassert", "halt", "leveldefault"})
    out.push_back(Session::DefaultImagePath(variant));
  return out;
}

TEST(PeImage, RealImageHasWhatAnSmmCoreAndPageProtectionNeed) {
  // Every image make test builds must be there: a missing one fails here.
  for (const std::string &p : Images()) {
    SCOPED_TRACE(p);
    // ASSERT leaves the whole test at the first missing file, before ReadFile would throw on it.
    ASSERT_TRUE(std::filesystem::exists(p)) << "run make firmware firmware-variants";
    const PeImage image = PeImage::ReadFile(p);
    EXPECT_EQ(image.machine(), 0x8664);
    EXPECT_EQ(image.subsystem(), 11);
    EXPECT_NE(image.dll_characteristics() & 0x0100, 0) << "NX compatible";
    EXPECT_EQ(image.directory(PeImage::Directory::kImport).second, 0u) << "no import table";
    EXPECT_EQ(image.directory(PeImage::Directory::kDelayImport).second, 0u);
    EXPECT_EQ(image.directory(PeImage::Directory::kDebug).second, 0u) << "no debug directory";
    EXPECT_NE(image.directory(PeImage::Directory::kBaseReloc).second, 0u);
    EXPECT_FALSE(image.relocations().empty());
    EXPECT_EQ(image.section_alignment(), 0x1000u);
    bool has_code = false, has_data = false;
    for (const auto &s : image.sections()) {
      SCOPED_TRACE(s.name);
      EXPECT_EQ(s.rva % 0x1000, 0u) << "4 KiB aligned";
      if (s.executable()) {
        has_code = true;
        EXPECT_FALSE(s.writable()) << "code is not writable";
        EXPECT_TRUE(s.code());
      } else {
        // Only a writable section that is not executable counts as data here; read-only data alone
        // would leave has_data false.
        has_data = has_data || s.writable();
      }
      // Together with the checks in the branch above, this makes executable and code equivalent
      // for each section.
      if (!s.code()) {
        EXPECT_FALSE(s.executable()) << "data is not executable";
      }
    }
    EXPECT_TRUE(has_code && has_data) << "code and data are kept apart";
    // The lookup gives null when no section covers the entry RVA, so the ASSERT has to come before
    // the dereference.
    const PeSection *entry = image.SectionAt(image.entry_rva());
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->executable());
  }
}

// Each broken copy is refused with its reason, on the fixture and on every built image.
TEST(PeImage, BrokenOrUnsafeImagesAreRefusedWithTheirReason) {
  struct Case {
    const char *what;
    // Edits the copy in place, using offsets taken from the unbroken image.
    std::function<void(std::vector<uint8_t> &, const Layout &)> breakit;
    const char *message;
  };
  const std::vector<Case> cases = {
      {"truncated in the DOS header", [](auto &b, auto &) { b.resize(0x20); }, "truncated file: DOS header"},
      {"truncated in a section",
       [](auto &b, const Layout &l) { b.resize(Get<uint32_t>(b, l.Section(b, ".text") + 20) + 8); },  // raw data + 8
       "truncated file: section .text"},
      {"empty file", [](auto &b, auto &) { b.clear(); }, "truncated file"},
      {"DOS signature", [](auto &b, auto &) { b[0] = 'X'; }, "bad DOS signature"},
      {"PE signature", [](auto &b, const Layout &l) { b[l.pe + 1] = 'X'; }, "bad PE signature"},
      {"machine i386", [](auto &b, const Layout &l) { Put<uint16_t>(b, l.pe + 4, 0x14C); },
       "machine type 0x14C is not AMD64 (0x8664)"},
      {"machine ARM64", [](auto &b, const Layout &l) { Put<uint16_t>(b, l.pe + 4, 0xAA64); },
       "machine type 0xAA64 is not AMD64"},
      {"PE32 magic", [](auto &b, const Layout &l) { Put<uint16_t>(b, l.opt, 0x10B); },
       "optional header magic 0x10B is not PE32+ (0x20B)"},
      {"application subsystem", [](auto &b, const Layout &l) { Put<uint16_t>(b, l.opt + 68, 10); },
       "subsystem 10 is not EFI boot service driver (11)"},
      {"runtime driver subsystem", [](auto &b, const Layout &l) { Put<uint16_t>(b, l.opt + 68, 12); },
       "subsystem 12 is not EFI boot service driver"},
      {"import table", [](auto &b, const Layout &l) { Put<uint32_t>(b, l.Directory(1) + 4, 40); },
       "an import table is present"},
      {"delay-load imports", [](auto &b, const Layout &l) { Put<uint32_t>(b, l.Directory(13) + 4, 40); },
       "an import table is present"},
      {"relocation directory removed", [](auto &b, const Layout &l) { Put<uint64_t>(b, l.Directory(5), 0); },
       "no base relocation directory"},
      {"section alignment 512", [](auto &b, const Layout &l) { Put<uint32_t>(b, l.opt + 32, 0x200); },
       "section alignment 0x200 is not 4 KiB"},
      {"writable code",
       [](auto &b, const Layout &l) {
         // Offset 36 holds the section's flags. The write bit is OR-ed in so the other flags stay
         // as they were and the section still counts as code.
         const uint32_t at = l.Section(b, ".text") + 36;
         Put<uint32_t>(b, at, Get<uint32_t>(b, at) | PeSection::kWrite);
       },
       "code section .text is writable"},
      {"executable data",
       [](auto &b, const Layout &l) {
         const uint32_t at = l.Section(b, ".data") + 36;
         Put<uint32_t>(b, at, Get<uint32_t>(b, at) | PeSection::kExecute);
       },
       "data section .data is executable"},
      {"NX flag missing",
       [](auto &b, const Layout &l) { Put<uint16_t>(b, l.opt + 70, Get<uint16_t>(b, l.opt + 70) & ~0x0100); },
       "the NX-compatible flag (DllCharacteristics 0x100) is missing"},
      {"debug directory", [](auto &b, const Layout &l) { Put<uint32_t>(b, l.Directory(6) + 4, 28); },
       "a debug directory is present"},
      {"HIGHLOW relocation",
       [](auto &b, const Layout &l) {
         // Two steps are needed: the section header gives the raw data offset, and the first entry
         // follows the 8-byte header of the first relocation block.
         const uint32_t reloc = l.Section(b, ".reloc");
         const uint32_t first = Get<uint32_t>(b, reloc + 20) + 8;  // raw data + block header
         // An entry keeps its type in the top four bits and the page offset in the low twelve.
         // 0xA018 becomes 0x3018: same site, type 3 instead of 10.
         Put<uint16_t>(b, first, uint16_t((Get<uint16_t>(b, first) & 0x0FFF) | 0x3000));
       },
       "unsupported base relocation type 3"},
      {"entry point in data",
       [](auto &b, const Layout &l) { Put<uint32_t>(b, l.opt + 16, Get<uint32_t>(b, l.Section(b, ".data") + 12)); },
       "entry point RVA"},
  };
  for (const std::string &path : Images()) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> good = ReadBytes(path);
    // Without this check, a refusal further down could come from the image itself and not from the
    // edit.
    ASSERT_EQ(RefusalOf(good), "") << "the unbroken image is accepted";
    const Layout layout(good);
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      // A fresh copy for each case keeps the edits from adding up, so each refusal has a single
      // cause.
      std::vector<uint8_t> bytes = good;
      c.breakit(bytes, layout);
      const std::string message = RefusalOf(bytes);
      // rfind with position 0 can match only at the start, so this is a prefix test. The reason is
      // then looked for anywhere in the text, which lets a case list just part of a message.
      EXPECT_EQ(message.rfind("broken.efi: refused: ", 0), 0u) << message;
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
  }
}

// The runner refuses a broken image before anything runs: no session, no platform.
TEST(PeImage, RunnerRefusesBrokenImagesBeforeRunningThem) {
  // The process id keeps test processes running at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("vantrel-pe-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<uint8_t> good = ReadBytes(kFixture);
  // The lambdas below capture this by reference, so it must outlive the cases.
  const Layout layout(good);
  struct Case {
    const char *file;
    std::function<void(std::vector<uint8_t> &)> breakit;
    const char *message;
  };
  const Case cases[] = {
      {"truncated.efi", [](auto &b) { b.resize(b.size() / 2); }, "truncated file"},
      {"norelocs.efi", [&](auto &b) { Put<uint64_t>(b, layout.Directory(5), 0); }, "no base relocation directory"},
      {"i386.efi", [&](auto &b) { Put<uint16_t>(b, layout.pe + 4, 0x14C); }, "machine type 0x14C is not AMD64"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<uint8_t> bytes = good;
    c.breakit(bytes);
    const std::string path = (dir / c.file).string();
    // The stream is a temporary, destroyed at the end of this statement; the file is therefore
    // flushed and closed before the session opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    try {
      // The constructor itself must throw. If it returns, the next line records the failure.
      TestSession session(sim::Scenario{}, EngineKind::Image, "", path);
      ADD_FAILURE() << "the session was created";
    } catch (const PeError &e) {
      EXPECT_NE(std::string(e.what()).find(path + ": refused: "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  std::filesystem::remove_all(dir);
}

// Loaded at two bases, the copies differ exactly at the relocation sites, by the
// difference of the bases, and at the header's image base; sections lie at their RVAs
// with their file bytes, everything else is zero.
TEST(PeImage, LoadPlacesSectionsAndRelocatesForTheNewBase) {
  for (const std::string &path : Images()) {
    SCOPED_TRACE(path);
    const PeImage image = PeImage::ReadFile(path);
    const std::vector<uint8_t> file = ReadBytes(path);
    // Both bases are 4 KiB aligned, as LoadInto requires. The second lies above 4 GiB, so a
    // relocation that handled only 32 bits would show. They differ by 0xA4456000.
    const uint64_t base_a = 0x7F000000, base_b = 0x123456000;
    // Filled with 0xEE and not zero, so that a byte LoadInto fails to write is caught by the zero
    // checks below.
    std::vector<uint8_t> a(image.image_size(), 0xEE), b(image.image_size(), 0xEE);
    image.LoadInto(a.data(), a.size(), base_a);
    image.LoadInto(b.data(), b.size(), base_b);

    std::vector<bool> relocated(a.size(), false), placed(a.size(), false);
    for (const auto &r : image.relocations()) {
      ASSERT_LE(r.rva + 8u, a.size());
      EXPECT_EQ(Get<uint64_t>(b, r.rva) - Get<uint64_t>(a, r.rva), base_b - base_a) << "at RVA " << r.rva;
      // Undoing the shift from the preferred base must give back the value in the file. The file
      // position is the section's raw offset plus the distance into the section: with RVA 0x3000
      // and raw offset 0x2400, a site at 0x3010 is read from 0x2410. Unsigned wraparound keeps
      // this right when the preferred base is above base_a.
      EXPECT_EQ(Get<uint64_t>(a, r.rva) - (base_a - image.preferred_base()),
                Get<uint64_t>(file, image.SectionAt(r.rva)->raw_offset + (r.rva - image.SectionAt(r.rva)->rva)))
          << "at RVA " << r.rva;
      for (int i = 0; i < 8; ++i) relocated[r.rva + i] = true;
    }
    const Layout layout(file);
    // A file offset serves as an index into the loaded copies here because the headers sit at the
    // start of both.
    const uint32_t image_base_field = layout.opt + 24;
    EXPECT_EQ(Get<uint64_t>(a, image_base_field), base_a);
    EXPECT_EQ(Get<uint64_t>(b, image_base_field), base_b);
    for (int i = 0; i < 8; ++i) relocated[image_base_field + i] = true;

    for (size_t i = 0; i < image.headers_size(); ++i) placed[i] = true;
    for (const auto &s : image.sections())
      for (uint32_t i = 0; i < s.virtual_size; ++i) placed[s.rva + i] = true;
    size_t differing = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      // The check runs one way only: a differing byte must belong to a site, but a site's bytes
      // may agree. The bases differ by a multiple of 0x1000, so the lowest byte of each relocated
      // value is the same in both copies.
      if (a[i] != b[i]) {
        ++differing;
        ASSERT_TRUE(relocated[i]) << "copies differ at RVA " << i << ", which is no relocation site";
      }
      if (!placed[i]) {
        ASSERT_EQ(a[i], 0) << "RVA " << i << " lies in no section and is not zero";
      }
    }
    // If nothing differed, the loop above would pass without having tested relocation.
    EXPECT_GT(differing, 0u);
    for (const auto &s : image.sections())
      for (uint32_t i = 0; i < s.virtual_size; ++i)
        if (!relocated[s.rva + i]) {
          // Bytes past raw_size have no file data and must be zero: with a raw size of 0x200 and a
          // virtual size of 0x1000, that is offsets 0x200 to 0xFFF. Relocated bytes are left out
          // because they were compared with the file earlier.
          ASSERT_EQ(a[s.rva + i], i < s.raw_size ? file[s.raw_offset + i] : 0) << s.name << "+" << i;
        }
  }
}

TEST(PeImage, LoadRefusesASmallBufferOrAnUnalignedBase) {
  const PeImage image = PeImage::ReadFile(kFixture);
  std::vector<uint8_t> buffer(image.image_size());
  // One byte short of image_size() is already refused, which pins the exact limit.
  EXPECT_THROW(image.LoadInto(buffer.data(), buffer.size() - 1, 0x7F000000), PeError);
  // The buffer is large enough this time, so only the base can be the cause: 0x7F000800 lies 0x800
  // past a 4 KiB boundary.
  EXPECT_THROW(image.LoadInto(buffer.data(), buffer.size(), 0x7F000800), PeError);
  // A file that cannot be read raises the same exception type as a malformed one, so a single
  // catch covers both.
  EXPECT_THROW(PeImage::ReadFile(kFixture + ".missing"), PeError);
}

}  // namespace
}  // namespace vantrel::test
