#include "PackageBytes.h"

#include "FirmwareCore/Text.h"

namespace package {

std::string Hex(std::uint64_t value, int digits) {
  char text[FirmwareCore::kHexTextSize];
  return FirmwareCore::HexText(value, text, digits < 0 ? 0 : unsigned(digits));
}

}  // namespace package
