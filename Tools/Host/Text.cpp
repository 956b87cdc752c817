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

}  // namespace vantrel::host
