// The kit's print library on the host build: conversions, "%r" names, the
// line-feed rule, truncation at BufferSize - 1, and the three entry points agreeing.
//
// Every table case runs through AsciiSPrint, AsciiVSPrint and AsciiBSPrint (its values
// packed into 64-bit slots), into a buffer of guard bytes, so each check also shows that
// nothing is written past the terminating zero.
// The module's headers first: Base.h defines NULL its own way, and the standard headers
// that follow #undef it quietly, where the other order warns about a redefinition.
#include "Library/BaseLib.h"
#include "Library/PrintLib.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "HostModule.h"

namespace {

using SPRINT = decltype(&AsciiSPrint);
using VSPRINT = decltype(&AsciiVSPrint);
using BSPRINT = decltype(&AsciiBSPrint);

constexpr UINT8 kGuard = 0xA5;
constexpr UINTN kDebugBufferSize = 256;  // the debug library's message buffer

struct Printers {
  SPRINT SPrint;
  VSPRINT VSPrint;
  BSPRINT BSPrint;
};

// Reaches AsciiVSPrint with a real variable-argument list.
UINTN CallVSPrint(VSPRINT VSPrint, CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ...) {
  va_list Marker;
  va_start(Marker, Format);
  UINTN Count = VSPrint(Buffer, Size, Format, Marker);
  va_end(Marker);
  return Count;
}

// One packed slot per argument, as the kit's BASE_LIST builders widen them.
template <typename T>
UINT64 Slot(T Value) {
  if constexpr (std::is_pointer_v<T>) {
    return (UINT64)(uintptr_t)Value;
  } else if constexpr (std::is_signed_v<T>) {
    return (UINT64)(INT64)Value;
  } else {
    return (UINT64)Value;
  }
}

struct PrintCase {
  std::string Name;
  const CHAR8 *Format;
  std::function<UINTN(const Printers &, CHAR8 *, UINTN)> Variadic;  // AsciiSPrint
  std::function<UINTN(const Printers &, CHAR8 *, UINTN)> Vector;    // AsciiVSPrint
  std::vector<UINT64> Packed;                                       // AsciiBSPrint
  std::string Expected;
  UINTN Count;
};

// (format, expected text, expected count, arguments...)
template <typename... Args>
PrintCase Case(std::string Name, const CHAR8 *Format, std::string Expected, UINTN Count, Args... Arguments) {
  return PrintCase{.Name = std::move(Name),
                   .Format = Format,
                   .Variadic = [=](const Printers &P, CHAR8 *Buffer,
                                   UINTN Size) { return P.SPrint(Buffer, Size, Format, Arguments...); },
                   .Vector = [=](const Printers &P, CHAR8 *Buffer,
                                 UINTN Size) { return CallVSPrint(P.VSPrint, Buffer, Size, Format, Arguments...); },
                   .Packed = {Slot(Arguments)...},
                   .Expected = std::move(Expected),
                   .Count = Count};
}

class PrintLibTest : public ::testing::Test {
 protected:
  PrintLibTest()
      : Printers_{Module_.Function<SPRINT>("AsciiSPrint"), Module_.Function<VSPRINT>("AsciiVSPrint"),
                  Module_.Function<BSPRINT>("AsciiBSPrint")} {}

  // Runs one way of printing into a guarded buffer of Size usable bytes and checks the
  // text, the count, the zero byte and the untouched guard bytes after it.
  void Expect(const char *Way, const PrintCase &C, const std::function<UINTN(CHAR8 *, UINTN)> &Print,
              UINTN Size = kDebugBufferSize) {
    SCOPED_TRACE(std::string(Way) + ": " + C.Name);
    std::vector<CHAR8> Buffer(Size + 64, (CHAR8)kGuard);
    UINTN Count = Print(Buffer.data(), Size);
    EXPECT_EQ(Count, C.Count);
    ASSERT_LT(Count, Size);
    EXPECT_EQ(std::string(Buffer.data(), Count), C.Expected);
    EXPECT_EQ(Buffer[Count], '\0');
    for (UINTN Index = Count + 1; Index < Buffer.size(); Index++) {
      ASSERT_EQ((UINT8)Buffer[Index], kGuard) << "byte " << Index << " written";
    }
  }

  void ExpectAllWays(const PrintCase &C, UINTN Size = kDebugBufferSize) {
    Expect(
        "AsciiSPrint", C, [&](CHAR8 *B, UINTN N) { return C.Variadic(Printers_, B, N); }, Size);
    Expect(
        "AsciiVSPrint", C, [&](CHAR8 *B, UINTN N) { return C.Vector(Printers_, B, N); }, Size);
    std::vector<UINT64> Packed = C.Packed;
    Packed.push_back(0xDEADBEEFDEADBEEFULL);  // a slot that no case may read
    Expect(
        "AsciiBSPrint", C, [&](CHAR8 *B, UINTN N) { return Printers_.BSPrint(B, N, C.Format, Packed.data()); }, Size);
  }

  vantrel::runner::HostModule Module_;
  Printers Printers_;
};

// The status names "%r" prints, typed independently of the library's own table.
const char *const kWarningNames[7] = {
    "Warning Unknown Glyph", "Warning Delete Failure", "Warning Write Failure",  "Warning Buffer Too Small",
    "Warning Stale Data",    "Warning File System",    "Warning Reset Required",
};
const char *const kErrorNames[35] = {
    "Load Error",           "Invalid Parameter",  "Unsupported",
    "Bad Buffer Size",      "Buffer Too Small",   "Not Ready",
    "Device Error",         "Write Protected",    "Out of Resources",
    "Volume Corrupt",       "Volume Full",        "No Media",
    "Media changed",        "Not Found",          "Access Denied",
    "No Response",          "No mapping",         "Time out",
    "Not started",          "Already started",    "Aborted",
    "ICMP Error",           "TFTP Error",         "Protocol Error",
    "Incompatible Version", "Security Violation", "CRC Error",
    "End of Media",         "Reserved (29)",      "Reserved (30)",
    "End of File",          "Invalid Language",   "Compromised Data",
    "IP Address Conflict",  "HTTP Error",
};

TEST_F(PrintLibTest, StatusNamesForEveryWarningAndError) {
  ExpectAllWays(Case("success", "%r", "Success", 7, EFI_SUCCESS));
  for (UINT64 Code = 1; Code <= 7; Code++) {
    std::string Name = kWarningNames[Code - 1];
    ExpectAllWays(Case("warning " + std::to_string(Code), "%r", Name, Name.size(), ENCODE_WARNING(Code)));
  }
  for (UINT64 Code = 1; Code <= 35; Code++) {
    std::string Name = kErrorNames[Code - 1];
    ExpectAllWays(Case("error " + std::to_string(Code), "%r", Name, Name.size(), ENCODE_ERROR(Code)));
  }
}

TEST_F(PrintLibTest, StatusNamesMatchTheHeaderConstants) {
  ExpectAllWays(Case("EFI_NOT_FOUND", "(%r)", "(Not Found)", 11, EFI_NOT_FOUND));
  ExpectAllWays(Case("EFI_INCOMPATIBLE_VERSION", "%r", "Incompatible Version", 20, EFI_INCOMPATIBLE_VERSION));
  ExpectAllWays(Case("EFI_HTTP_ERROR", "%r", "HTTP Error", 10, EFI_HTTP_ERROR));
  ExpectAllWays(Case("EFI_WARN_RESET_REQUIRED", "%r", "Warning Reset Required", 22, EFI_WARN_RESET_REQUIRED));
}

TEST_F(PrintLibTest, UnnamedStatusPrintsLow32BitsAsHex) {
  const PrintCase Cases[] = {
      Case("error 36", "%r", "00000024", 8, ENCODE_ERROR(36)),
      Case("error 0", "%r", "00000000", 8, ENCODE_ERROR(0)),
      Case("warning 8", "%r", "00000008", 8, ENCODE_WARNING(8)),
      Case("large non-error", "%r", "ABCDEF01", 8, (EFI_STATUS)0x12345678ABCDEF01ULL),
      Case("error with high low bits", "%r", "DEADBEEF", 8, (EFI_STATUS)0x80000000DEADBEEFULL),
      Case("error 1 in upper half only", "%r", "00000001", 8, (EFI_STATUS)0x8000000100000001ULL),
  };
  for (const PrintCase &C : Cases) ExpectAllWays(C);
}

// A status is looked at before it is read: named or not, with a width or without, it
// takes its one argument, and the next conversion gets the next.
TEST_F(PrintLibTest, StatusTakesOneArgumentWithOrWithoutAName) {
  const PrintCase Cases[] = {
      Case("named, then %d", "%r %d", "Not Found 5", 11, EFI_NOT_FOUND, 5),
      Case("unnamed, then %d", "%r %d", "00000024 5", 10, ENCODE_ERROR(36), 5),
      Case("named, width", "[%12r|%-12r]", "[   Not Found|Not Found   ]", 27, EFI_NOT_FOUND, EFI_NOT_FOUND),
      Case("unnamed, width", "[%10r]", "[  00000024]", 12, ENCODE_ERROR(36)),
      Case("long modifier", "%lr|%a", "Success|x", 9, EFI_SUCCESS, "x"),
  };
  for (const PrintCase &C : Cases) ExpectAllWays(C);
}

TEST_F(PrintLibTest, Conversions) {
  const CHAR8 *NullString = nullptr;
  const PrintCase Cases[] = {
      Case("plain", "plain text", "plain text", 10),
      Case("empty", "", "", 0),
      Case("%a", "[%a] %a", "[VANTREL] Entry", 15, "VANTREL", "Entry"),
      Case("%a NULL", "%a", "<null string>", 13, NullString),
      Case("%a width", "[%8a|%-8a]", "[     abc|abc     ]", 19, "abc", "abc"),
      // Bytes above 0x80 fail a word's quick test for a zero byte, as a zero would.
      Case("%a bytes above 0x7F", "%a|", "\xC3\xA9t\xC3\xA9 \xFF\x81\x80 caf\xC3\xA9 d\xC3\xA9j\xC3\xA0 vu|", 26,
           "\xC3\xA9t\xC3\xA9 \xFF\x81\x80 caf\xC3\xA9 d\xC3\xA9j\xC3\xA0 vu"),
      Case("%d", "%d", "117", 3, 117),
      Case("%d zero", "%d", "0", 1, 0),
      Case("%d negative", "%d", "-42", 3, -42),
      Case("%d INT32 min", "%d", "-2147483648", 11, (INT32)0x80000000),
      Case("%d width", "[%5d|%-5d|%05d]", "[  -42|-42  |-0042]", 19, -42, -42, -42),
      Case("%ld INT64 min", "%ld", "-9223372036854775808", 20, (INT64)0x8000000000000000ULL),
      Case("%Ld", "%Ld", "1099511627776", 13, (INT64)1 << 40),
      Case("%u", "%u", "4294967295", 10, 0xFFFFFFFFU),
      Case("%lu", "%lu", "18446744073709551615", 20, ~0ULL),
      Case("%x", "%x", "abcdef", 6, 0xABCDEFU),
      Case("%X", "%X", "ABCDEF", 6, 0xABCDEFU),
      Case("%08X", "%08X", "0000BEEF", 8, 0xBEEFU),
      Case("%8X", "%8X", "    BEEF", 8, 0xBEEFU),
      Case("%-08X", "%-08X|", "BEEF    |", 9, 0xBEEFU),
      Case("%lX", "%lX", "123456789ABCDEF0", 16, 0x123456789ABCDEF0ULL),
      Case("%016lx", "%016lx", "00000000deadbeef", 16, 0xDEADBEEFULL),
      Case("%c", "%c%c", "OK", 2, 'O', 'K'),
      Case("%p", "%p", "00000000DEADBEEF", 16, (const void *)(uintptr_t)0xDEADBEEF),
      Case("%%", "100%%", "100%", 4),
      Case("unknown reads nothing", "%q%d", "%q7", 3, 7),
      Case("unknown with flags", "%08Q|%a", "%08Q|x", 6, "x"),
      Case("trailing percent", "50%", "50%", 3),
      Case("mixed", "%a(%d): %a", "DebugLib(117): Format != ((void *) 0)", 37, "DebugLib", 117,
           "Format != ((void *) 0)"),
      Case("trace end", "[%a] %a END (%r)\n", "[VANTREL] VantrelEntryPoint END (Success)\r\n", 43, "VANTREL",
           "VantrelEntryPoint", EFI_SUCCESS),
  };
  for (const PrintCase &C : Cases) ExpectAllWays(C);
}

// Decimal digits come in pairs: every count of digits, at both ends of its range.
TEST_F(PrintLibTest, DecimalAtEveryNumberOfDigits) {
  UINT64 Power = 1;
  for (int Digits = 1; Digits <= 20; Digits++, Power *= 10) {
    for (UINT64 Value : {Power, Power - 1, Power + 1, Digits == 20 ? ~0ULL : Power * 10 - 1}) {
      const std::string Text = std::to_string(Value);
      ExpectAllWays(Case("%lu " + Text, "%lu", Text, Text.size(), Value));
      if (Value != 0 && Value <= 0x7FFFFFFFULL) {
        ExpectAllWays(Case("%d -" + Text, "%d", "-" + Text, Text.size() + 1, -(INT32)Value));
      }
    }
  }
}

// A readable page and an unreadable one after it: a text placed to end on the last
// readable byte turns any read past its zero byte into a crash.
class PageBeforeAGuard {
 public:
  PageBeforeAGuard() : Page_(sysconf(_SC_PAGESIZE)) {
    Pages_ = (CHAR8 *)mmap(nullptr, 2 * Page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(Pages_, MAP_FAILED);
    EXPECT_EQ(mprotect(Pages_ + Page_, Page_, PROT_NONE), 0);
  }
  ~PageBeforeAGuard() { munmap(Pages_, 2 * Page_); }
  PageBeforeAGuard(const PageBeforeAGuard &) = delete;
  // Text and its zero byte, the zero being the page's last byte.
  CHAR8 *Place(const std::string &Text) {
    CHAR8 *At = Pages_ + Page_ - Text.size() - 1;
    memcpy(At, Text.c_str(), Text.size() + 1);
    return At;
  }

 private:
  long Page_;
  CHAR8 *Pages_;
};

// A string is copied a word at a time, but no word is read across a page: the strings
// here end at the last byte before an unreadable page, each cut at every buffer size.
TEST_F(PrintLibTest, StringEndingAtAnUnreadablePage) {
  PageBeforeAGuard Guarded;
  for (UINTN Length = 0; Length <= 20; Length++) {
    const std::string Text = std::string(Length, (CHAR8)('a' + Length));
    CHAR8 *String = Guarded.Place(Text);
    for (UINTN Size = 1; Size <= Length + 4; Size++) {
      const std::string Expected = ("<" + Text + ">").substr(0, Size - 1);
      ExpectAllWays(Case("length " + std::to_string(Length), "<%a>", Expected, Expected.size(), String), Size);
    }
  }
}

// The format's own text is read a word at a time too, and no word across a page: formats
// of every length end at the last byte before an unreadable page, with a line feed or a
// "%%" at every place, each cut at every buffer size.
TEST_F(PrintLibTest, FormatEndingAtAnUnreadablePage) {
  PageBeforeAGuard Guarded;
  for (UINTN Length = 0; Length <= 19; Length++) {
    for (UINTN Place = 0; Place <= Length; Place++) {
      for (const std::string &Special : {std::string("\n"), std::string("%%")}) {
        std::string Format(Length, (CHAR8)('a' + Length));
        std::string Full = Format;
        if (Place < Length) {
          Format.replace(Place, 1, Special);
          Full.replace(Place, 1, Special == "\n" ? "\r\n" : "%");
        }
        CHAR8 *Text = Guarded.Place(Format);
        for (UINTN Size = 1; Size <= Full.size() + 2; Size++) {
          const std::string Expected = Full.substr(0, Size - 1);
          ExpectAllWays(Case("length " + std::to_string(Length) + ", special at " + std::to_string(Place), Text, Expected,
                             Expected.size()),
                        Size);
        }
      }
    }
  }
}

// Every byte that is not the end, a line feed, a carriage return or a '%' is plain text,
// whatever a word's quick test flags: control characters, the neighbours of '%', bytes
// above 0x7F, and bytes above a flagged one.
TEST_F(PrintLibTest, EveryOtherByteOfTheFormatIsCopied) {
  std::string Format;
  for (int Byte = 1; Byte <= 255; Byte++) {
    if (Byte != '\n' && Byte != '\r' && Byte != '%') Format += (CHAR8)Byte;
  }
  ASSERT_EQ(Format.size(), 252u);
  ExpectAllWays(Case("bytes 1..255", Format.c_str(), Format, Format.size()));
  const std::string Controls = "\t\x01\x0B\x0C\x0E\x0F$&";
  for (UINTN Shift = 0; Shift < 8; Shift++) {
    const std::string Text = std::string(Shift, 'x') + Controls + "%d" + Controls;
    ExpectAllWays(Case("controls after " + std::to_string(Shift), Text.c_str(),
                       std::string(Shift, 'x') + Controls + "7" + Controls, Shift + 2 * Controls.size() + 1, 7));
  }
}

TEST_F(PrintLibTest, LineFeedsOfTheFormatBecomeCrLf) {
  const PrintCase Cases[] = {
      Case("\\n", "\n", "\r\n", 2),
      Case("\\r\\n", "\r\n", "\r\n", 2),
      Case("\\n\\r", "\n\r", "\r\n", 2),
      Case("a\\nb", "a\nb", "a\r\nb", 4),
      Case("two line feeds", "\n\n", "\r\n\r\n", 4),
      Case("lone \\r", "a\rb", "a\rb", 3),
      Case("assert status", "\nASSERT_EFI_ERROR (Status = %r)\n", "\r\nASSERT_EFI_ERROR (Status = Not Found)\r\n", 41,
           EFI_NOT_FOUND),
      Case("argument text untranslated", "%a", "x\ny\r", 4, "x\ny\r"),
  };
  for (const PrintCase &C : Cases) ExpectAllWays(C);
}

TEST_F(PrintLibTest, CrLfCutAfterItsCarriageReturn) {
  // Room for one character: only the '\r' of the pair fits, and nothing after it.
  ExpectAllWays(Case("\\n in size 2", "\n", "\r", 1), 2);
  ExpectAllWays(Case("a\\n in size 3", "a\nb", "a\r", 2), 3);
  ExpectAllWays(Case("\\r\\n in size 2", "\r\nb", "\r", 1), 2);
  ExpectAllWays(Case("a\\n in size 4", "a\nb", "a\r\n", 3), 4);
}

TEST_F(PrintLibTest, CutsAt255CharactersInA256ByteBuffer) {
  const std::string Long(300, 'x');
  const std::string Cut(255, 'x');
  ExpectAllWays(Case("300 from %a", "%a", Cut, 255, Long.c_str()));
  ExpectAllWays(Case("300 from the format", Long.c_str(), Cut, 255));
  ExpectAllWays(Case("300 from width", "%300d", std::string(255, ' '), 255, 5));
  const std::string Exact(255, 'y');
  ExpectAllWays(Case("exactly 255", "%a", Exact, 255, Exact.c_str()));
  // A line feed that would be characters 255 and 256: its '\r' is the last to fit.
  const std::string Format = std::string(254, 'z') + "\n";
  ExpectAllWays(Case("line feed at the end", Format.c_str(), std::string(254, 'z') + "\r", 255));
  // A number cut in the middle.
  const std::string Prefix(250, 'n');
  ExpectAllWays(Case("number cut", (Prefix + "%d").c_str(), Prefix + "12345", 255, 1234567890));
}

TEST_F(PrintLibTest, BufferSizeOneWritesOnlyTheZero) {
  ExpectAllWays(Case("text", "abc %d", "", 0, 5), 1);
  ExpectAllWays(Case("line feed", "\n", "", 0), 1);
}

TEST_F(PrintLibTest, BufferSizeZeroWritesNothing) {
  std::vector<CHAR8> Buffer(16, (CHAR8)kGuard);
  UINT64 Packed[1] = {5};
  EXPECT_EQ(Printers_.SPrint(Buffer.data(), 0, "abc %d", 5), 0u);
  EXPECT_EQ(CallVSPrint(Printers_.VSPrint, Buffer.data(), 0, "abc %d", 5), 0u);
  EXPECT_EQ(Printers_.BSPrint(Buffer.data(), 0, "abc %d", Packed), 0u);
  for (CHAR8 Byte : Buffer) EXPECT_EQ((UINT8)Byte, kGuard);
}

TEST_F(PrintLibTest, NullFormatLeavesTheBufferUntouched) {
  std::vector<CHAR8> Buffer(kDebugBufferSize, (CHAR8)kGuard);
  UINT64 Packed[1] = {5};
  EXPECT_EQ(Printers_.SPrint(Buffer.data(), Buffer.size(), nullptr, 5), 0u);
  EXPECT_EQ(CallVSPrint(Printers_.VSPrint, Buffer.data(), Buffer.size(), nullptr, 5), 0u);
  EXPECT_EQ(Printers_.BSPrint(Buffer.data(), Buffer.size(), nullptr, Packed), 0u);
  for (CHAR8 Byte : Buffer) EXPECT_EQ((UINT8)Byte, kGuard);
}

TEST_F(PrintLibTest, PackedListGivesTheSameTextAsVariadic) {
  // The same values once as arguments and once packed by hand, each in a 64-bit slot.
  const CHAR8 *Format = "[%a] %a(%d): %a %r %r %u %x %c";
  const CHAR8 *Strings[3] = {"Vantrel", "SetJump", "JumpBuffer != ((void *) 0)"};
  UINT64 Packed[] = {(UINT64)(uintptr_t)Strings[0],
                     (UINT64)(uintptr_t)Strings[1],
                     27,
                     (UINT64)(uintptr_t)Strings[2],
                     EFI_DEVICE_ERROR,
                     ENCODE_ERROR(36),
                     7,
                     0xFF,
                     '!'};
  CHAR8 FromVariadic[kDebugBufferSize];
  CHAR8 FromPacked[kDebugBufferSize];
  UINTN VariadicCount = Printers_.SPrint(FromVariadic, sizeof(FromVariadic), Format, Strings[0], Strings[1], 27,
                                         Strings[2], EFI_DEVICE_ERROR, ENCODE_ERROR(36), 7U, 0xFFU, '!');
  UINTN PackedCount = Printers_.BSPrint(FromPacked, sizeof(FromPacked), Format, Packed);
  const std::string Expected = "[Vantrel] SetJump(27): JumpBuffer != ((void *) 0) Device Error 00000024 7 ff !";
  EXPECT_EQ(std::string(FromVariadic), Expected);
  EXPECT_EQ(VariadicCount, Expected.size());
  EXPECT_EQ(std::string(FromPacked), Expected);
  EXPECT_EQ(PackedCount, Expected.size());
}

TEST_F(PrintLibTest, PackedIntConversionsUseTheLow32BitsOfTheirSlot) {
  // "%d", "%u", "%x" take an int-sized value; "l" takes the whole slot.
  UINT64 Packed[] = {0x00000001FFFFFFFFULL, 0x00000001FFFFFFFFULL, 0x123456789ULL, 0x00000001FFFFFFFFULL};
  CHAR8 Buffer[kDebugBufferSize];
  UINTN Count = Printers_.BSPrint(Buffer, sizeof(Buffer), "%d %u %x %ld", Packed);
  EXPECT_EQ(std::string(Buffer), "-1 4294967295 23456789 8589934591");
  EXPECT_EQ(Count, 33u);
}

TEST(PrintLibBaseLibTest, AsciiStrLenHasNoLimit) {
  vantrel::runner::HostModule Module;
  auto StrLen = Module.Function<decltype(&AsciiStrLen)>("AsciiStrLen");
  const std::string Long(1000, 's');
  EXPECT_EQ(StrLen(Long.c_str()), 1000u);
  const std::string Just(257, 's');
  EXPECT_EQ(StrLen(Just.c_str()), 257u);
  EXPECT_EQ(StrLen(""), 0u);
}

}  // namespace
