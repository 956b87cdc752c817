// The kit's print library on any format: AsciiSPrint, AsciiVSPrint and AsciiBSPrint
// give the same text and count, the text stays within BufferSize - 1 characters and
// its zero byte inside the buffer, and no argument past those the format consumes is
// read (the packed list holds exactly that many, at the end of its allocation).
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Fuzz.h"

extern "C" {
// The module's own declarations use its UINTN/CHAR8 spellings; these are the same types.
size_t AsciiSPrint(char *Buffer, size_t BufferSize, const char *Format, ...);
size_t AsciiVSPrint(char *Buffer, size_t BufferSize, const char *Format, va_list Marker);
size_t AsciiBSPrint(char *Buffer, size_t BufferSize, const char *Format, uint64_t *Marker);

// The base library linked beside the print library asserts through this; no assertion
// may fire on the way through a print.
void DebugAssert(const char *FileName, size_t LineNumber, const char *Description) {
  fprintf(stderr, "ASSERT %s(%zu): %s\n", FileName, LineNumber, Description);
  vantrel::fuzz::Fail(__FILE__, __LINE__, "an assertion fired");
}
}

namespace {

constexpr size_t kVarArgs = 12;  // arguments the variable-argument calls pass

// The conversions of a format in order, as the library's format rules read them: flags
// '-' and '0', decimal width, 'l'/'L', then one of "%acduxXpr"; anything else prints the
// '%' and the scan goes on after it. 'a' takes a string pointer, "%%" nothing.
std::string Conversions(const char *f) {
  std::string out;
  while (*f) {
    if (*f++ != '%') continue;
    const char *c = f;
    while (*c == '-' || *c == '0') ++c;
    while (*c >= '0' && *c <= '9') ++c;
    while (*c == 'l' || *c == 'L') ++c;
    if (*c && std::strchr("%acduxXpr", *c)) {
      if (*c != '%') out += *c;
      f = c + 1;
    }
  }
  return out;
}

size_t CallS(char *buf, size_t size, const char *format, const uint64_t *a) {
  return AsciiSPrint(buf, size, format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11]);
}

size_t CallV(char *buf, size_t size, const char *format, ...) {
  va_list marker;
  va_start(marker, format);
  size_t n = AsciiVSPrint(buf, size, format, marker);
  va_end(marker);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vantrel::fuzz::Input in(data, size);
  const size_t buffer_size = in.U8();        // 0 included: nothing is written
  const uint8_t text_length = in.U8() % 64;  // of the one string every %a gets
  std::vector<uint64_t> values(kVarArgs);
  for (auto &v : values) v = in.U64();
  std::vector<char> text = [&] {
    auto bytes = in.Bytes(text_length);
    std::vector<char> t(bytes.begin(), bytes.end());
    t.push_back('\0');
    return t;
  }();
  auto rest = in.Rest();
  std::vector<char> format(rest.begin(), rest.end());
  format.push_back('\0');

  // One slot per consumed argument; 'a' slots point at the text, or are NULL.
  const std::string conversions = Conversions(format.data());
  std::unique_ptr<uint64_t[]> packed(new uint64_t[conversions.size()]);
  for (size_t i = 0; i < conversions.size(); ++i) {
    const uint64_t v = values[i % kVarArgs];
    packed[i] = conversions[i] == 'a' ? ((v & 0xF) == 0 ? 0 : reinterpret_cast<uint64_t>(text.data())) : v;
  }

  std::unique_ptr<char[]> b(new char[buffer_size ? buffer_size : 1]);
  const size_t nb = AsciiBSPrint(buffer_size ? b.get() : nullptr, buffer_size, format.data(), packed.get());
  if (buffer_size == 0) {
    FUZZ_CHECK(nb == 0);
    return 0;
  }
  FUZZ_CHECK(nb < buffer_size && b[nb] == '\0');

  // The variable-argument forms get the same values in their first slots.
  if (conversions.size() > kVarArgs) return 0;
  uint64_t a[kVarArgs] = {};
  for (size_t i = 0; i < conversions.size(); ++i) a[i] = packed[i];
  std::unique_ptr<char[]> s(new char[buffer_size]), v(new char[buffer_size]);
  const size_t ns = CallS(s.get(), buffer_size, format.data(), a);
  const size_t nv = CallV(v.get(), buffer_size, format.data(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8],
                          a[9], a[10], a[11]);
  FUZZ_CHECK(ns == nb && nv == nb);
  FUZZ_CHECK(std::memcmp(s.get(), b.get(), nb + 1) == 0);
  FUZZ_CHECK(std::memcmp(v.get(), b.get(), nb + 1) == 0);
  return 0;
}
