/*
 * Converts a GUID between registry text and the 16 bytes of Guid. Parse turns text into bytes in
 * reading order and then reorders them for storage; ToString goes back by viewing the stored bytes
 * as an EFI_GUID and letting the firmware core format it.
 */
#include "PackageGuid.h"

#include <cstring>

#include "FirmwareCore/Text.h"

namespace vantrel::package {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Guid> Guid::Parse(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  // Hex digits in text order, with the dashes at 8, 13, 18, 23.
  std::uint8_t digits[16];
  int n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int d = HexDigit(text[i]);
    if (d < 0) return std::nullopt;
    if (n % 2 == 0)
      digits[n / 2] = static_cast<std::uint8_t>(d << 4);
    else
      digits[n / 2] |= static_cast<std::uint8_t>(d);
    ++n;
  }
  // The first three groups are stored little-endian.
  Guid g;
  // The first three groups are byte-reversed and the rest kept: text starting 8F0519C4 gives
  // digits 8F 05 19 C4, stored as C4 19 05 8F.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) g.bytes[i] = digits[order[i]];
  return g;
}

std::string Guid::ToString() const {
  EFI_GUID guid;
  static_assert(sizeof(guid) == sizeof(bytes));
  std::memcpy(&guid, bytes.data(), sizeof(guid));
  char text[FirmwareCore::kGuidTextSize];
  return FirmwareCore::GuidText(guid, text);
}

}  // namespace vantrel::package
