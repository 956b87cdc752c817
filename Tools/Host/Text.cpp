/*
 * Formats numbers, GUIDs and raw bytes as text and splits option lists, leaving hex and GUID
 * digits to the firmware core.
 */
#include "Host/Text.h"

#include "FirmwareCore/Text.h"

namespace vantrel::host {

std::string Hex(uint64_t value, int digits) {
  char text[FirmwareCore::kHexTextSize];
  return FirmwareCore::HexText(value, text, digits < 0 ? 0 : unsigned(digits));
}

std::string GuidText(const EFI_GUID &guid) {
  char text[FirmwareCore::kGuidTextSize];
  return FirmwareCore::GuidText(guid, text);
}

std::string Printable(const std::string &bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // An unsigned char keeps c >> 4 within 0 to 15 for bytes from 0x80 up. Escape becomes \x1B and a
  // backslash \x5C, so a backslash in the result marks an escape.
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += char(c);
    } else {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0F];
    }
  }
  return out;
}

std::vector<std::string> SplitList(const std::string &text, char separator) {
  std::vector<std::string> items;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    // Empty items are kept: "a,,b" gives three items and "a," two.
    items.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return items;
    start = end + 1;
  }
}

}  // namespace vantrel::host
