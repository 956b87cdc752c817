/*
 * Computes wrapping sums for the format's checksums: a region that includes its own correct
 * checksum adds up to 0.
 */
#include "PackageBytes.h"

#include "FirmwareCore/Text.h"

namespace vantrel::package {

std::uint8_t Sum8(const std::uint8_t *data, std::size_t size) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum = static_cast<std::uint8_t>(sum + data[i]);
  return sum;
}

std::uint16_t Sum16(const std::uint8_t *data, std::size_t size) {
  std::uint16_t sum = 0;
  // The bound keeps Read16 inside the data, so an odd last byte is left out.
  for (std::size_t i = 0; i + 1 < size; i += 2) sum = static_cast<std::uint16_t>(sum + Read16(data + i));
  return sum;
}

}  // namespace vantrel::package
