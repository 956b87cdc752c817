/*
 * Reads a linker map into two tables, one by name and one sorted by address. Read fills both from
 * the same symbols; Rva searches the first and Containing the second.
 */
#include "Host/SymbolMap.h"

#include <algorithm>
#include <filesystem>
#include <iterator>

#include "Host/InputFile.h"

#include "FirmwareCore/SymbolMap.h"

namespace vantrel::host {

std::string SymbolMap::PathFor(const std::string &image_path) {
  std::filesystem::path map = image_path;
  map.replace_extension(".map");
  // The second name is returned without a look at whether it exists; Read reports a missing map.
  if (!std::filesystem::exists(map)) map = image_path + ".map";
  return map.string();
}

SymbolMap SymbolMap::Read(const std::string &map_path, uint64_t preferred_base, uint64_t image_size) {
  SymbolMap map;
  map.path_ = map_path;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and goes on to
  // ReadInputFile.
  if (!std::filesystem::exists(std::filesystem::symlink_status(map_path, ec))) {
    map.error_ = "no symbol map " + map_path + " next to the image";
    return map;
  }
  const std::vector<uint8_t> bytes = ReadInputFile(map_path, kMaxFileSize, "a linker map");
  const std::string text(bytes.begin(), bytes.end());
  FirmwareCore::ForEachMapSymbol(text.data(), text.size(), preferred_base, [&](const FirmwareCore::MapSymbol &s) {
    // This test comes before the casts to 32 bits.
    if (s.Rva >= image_size) return;
    std::string name(s.Name, s.NameLength);
    // The first entry of a name wins, and a repeated one enters neither table.
    if (map.by_name_.emplace(name, uint32_t(s.Rva)).second) map.by_rva_.push_back({uint32_t(s.Rva), name});
  });
  std::sort(map.by_rva_.begin(), map.by_rva_.end(), [](const Symbol &a, const Symbol &b) { return a.rva < b.rva; });
  if (map.by_name_.empty()) map.error_ = "symbol map " + map_path + " lists no symbols";
  return map;
}

std::optional<uint32_t> SymbolMap::Rva(const std::string &name) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

const SymbolMap::Symbol *SymbolMap::Containing(uint64_t rva) const {
  auto it =
      std::upper_bound(by_rva_.begin(), by_rva_.end(), rva, [](uint64_t v, const Symbol &sym) { return v < sym.rva; });
  // upper_bound finds the first symbol above rva, so the one before it is the answer. With symbols
  // at 0x1000 and 0x1040, 0x1010 yields the first and 0x0FFF nullptr.
  return it == by_rva_.begin() ? nullptr : &*std::prev(it);
}

}  // namespace vantrel::host
