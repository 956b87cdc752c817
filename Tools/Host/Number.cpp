/*
 * Turns text into an unsigned 64-bit number, accepting only plain decimal or 0x hex with no sign,
 * space or suffix. The first overload reports a problem through a string; the second builds on it,
 * adds a range and throws UsageError instead.
 */
#include "Host/Number.h"

#include "Host/Text.h"
#include "Host/ExitStatus.h"

namespace vantrel::host {

std::optional<uint64_t> ParseNumber(const std::string &text, std::string &why) {
  const std::string shown = "'" + Printable(text.substr(0, 40)) + (text.size() > 40 ? "...'" : "'");
  if (text.empty()) {
    why = "no value";
    return std::nullopt;
  }
  // A bare "0x" is too short to count as hex, so it falls to the decimal rule below and is refused
  // for its leading 0.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (!hex && digits.size() > 1 && digits[0] == '0') {
    why = shown + " is not a number: a decimal number does not start with 0 (write hex as 0x...)";
    return std::nullopt;
  }
  const unsigned base = hex ? 16 : 10;
  uint64_t v = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = unsigned(c - '0');
    else if (hex && c >= 'a' && c <= 'f')
      d = unsigned(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F')
      d = unsigned(c - 'A' + 10);
    else {
      why = shown + " is not a number (decimal, or hex as 0x...)";
      return std::nullopt;
    }
    // Tested before multiplying, as the product would wrap silently. In decimal,
    // 1844674407370955161 may be followed by 5 (the 64-bit maximum) but not by 6.
    if (v > (~0ull - d) / base) {
      why = shown + " does not fit 64 bits: at most 0xFFFFFFFFFFFFFFFF";
      return std::nullopt;
    }
    v = v * base + d;
  }
  return v;
}

// Both limits are inclusive.
uint64_t ParseNumber(const std::string &text, uint64_t max, const std::string &what, uint64_t min) {
  std::string why;
  const auto v = ParseNumber(text, why);
  if (!v) throw UsageError(what + ": " + why);
  if (*v > max || *v < min)
    throw UsageError(what + ": " + text + " is out of range (" + std::to_string(min) + " to " + std::to_string(max) +
                     ")");
  return *v;
}

}  // namespace vantrel::host
