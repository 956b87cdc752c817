// EFI_GUID as the 16 bytes a firmware volume stores, with text conversion.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::package {

struct Guid {
  std::array<std::uint8_t, 16> bytes{};

  // Fields as written in the registry form {Data1, Data2, Data3, {Data4[8]}}; the first three
  // are stored little-endian, the last eight in order.
  static constexpr Guid FromFields(std::uint32_t data1, std::uint16_t data2, std::uint16_t data3,
                                   std::array<std::uint8_t, 8> data4) {
    Guid g;
    for (int i = 0; i < 4; ++i) g.bytes[i] = static_cast<std::uint8_t>(data1 >> (8 * i));
    for (int i = 0; i < 2; ++i) g.bytes[4 + i] = static_cast<std::uint8_t>(data2 >> (8 * i));
    for (int i = 0; i < 2; ++i) g.bytes[6 + i] = static_cast<std::uint8_t>(data3 >> (8 * i));
    for (int i = 0; i < 8; ++i) g.bytes[8 + i] = data4[i];
    return g;
  }

  static Guid FromBytes(const std::uint8_t *p) {
    Guid g;
    for (int i = 0; i < 16; ++i) g.bytes[i] = p[i];
    return g;
  }

  // Parses "AAAAAAAA-BBBB-CCCC-DDEE-FFFFFFFFFFFF" (hex digits of either case, optional braces).
  static std::optional<Guid> Parse(std::string_view text);

  // Upper-case registry text form.
  std::string ToString() const;

  friend constexpr bool operator==(const Guid &, const Guid &) = default;
};

}  // namespace vantrel::package
