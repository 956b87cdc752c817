// Little-endian field access, hex formatting and the error the format reader throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Host/Text.h"

namespace vantrel::package {

using Bytes = std::vector<std::uint8_t>;

// A file that does not have the expected layout; what() names what is wrong and where.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline std::uint16_t Read16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t Read24(const std::uint8_t *p) { return p[0] | p[1] << 8 | static_cast<std::uint32_t>(p[2]) << 16; }
inline std::uint32_t Read32(const std::uint8_t *p) { return Read24(p) | static_cast<std::uint32_t>(p[3]) << 24; }
inline std::uint64_t Read64(const std::uint8_t *p) {
  return Read32(p) | static_cast<std::uint64_t>(Read32(p + 4)) << 32;
}

inline void Write16(std::uint8_t *p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Write24(std::uint8_t *p, std::uint32_t v) {
  Write16(p, static_cast<std::uint16_t>(v));
  p[2] = static_cast<std::uint8_t>(v >> 16);
}
inline void Write32(std::uint8_t *p, std::uint32_t v) {
  Write24(p, v);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline void Write64(std::uint8_t *p, std::uint64_t v) {
  Write32(p, static_cast<std::uint32_t>(v));
  Write32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

inline std::size_t AlignUp(std::size_t value, std::size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// 8-bit sum of bytes; 16-bit sum of little-endian words (size must be even).
std::uint8_t Sum8(const std::uint8_t *data, std::size_t size);
std::uint16_t Sum16(const std::uint8_t *data, std::size_t size);

// "0x1A" style, at least `digits` hex digits.
using host::Hex;

}  // namespace vantrel::package
