/*
 * Reads a linker map into two indexes, name to RVA and a list sorted by RVA, and answers lookups
 * in both directions. Read goes line by line, and the last heading seen decides how the lines
 * after it are parsed. A missing or empty map does not throw: it gives a map whose error_ text
 * says why.
 */
#include "SymbolMap.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vantrel {

namespace {

bool IsHex(const std::string &s) {
  // The cast keeps a char above 0x7F from reaching isxdigit as a negative value, and the empty
  // string is refused because the number parsers below throw on it.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isxdigit(uint8_t(c)) != 0; });
}

std::vector<std::string> Tokens(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

}  // namespace

std::string SymbolMap::PathFor(const std::string &image_path) {
  std::filesystem::path map = image_path;
  map.replace_extension(".map");
  if (!std::filesystem::exists(map)) map = image_path + ".map";
  return map.string();
}

// The two layouts lld-link writes:
//   /MAP      "  0001:00000010   Name   0000000140001010   Object.obj" under "Publics
//             by Value" and "Static symbols" (the address column is preferred base + RVA);
//   /LLDMAP   "Address Size Align Out In Symbol" columns, addresses are RVAs, and a
//             symbol's name starts in the Symbol column.
SymbolMap SymbolMap::Read(const std::string &map_path, uint64_t preferred_base, uint64_t image_size) {
  SymbolMap map;
  map.path_ = map_path;
  std::ifstream in(map_path);
  if (!in) {
    map.error_ = "no symbol map " + map_path + " next to the image";
    return map;
  }
  enum { kNone, kPublics, kLlvm } mode = kNone;
  uint64_t preferred = preferred_base;
  size_t symbol_column = 0;
  // Only a name's first address inside the image is kept; a repeat enters neither index.
  auto add = [&](const std::string &name, uint64_t rva) {
    if (rva >= image_size) return;
    if (map.by_name_.emplace(name, uint32_t(rva)).second) map.by_rva_.push_back({uint32_t(rva), name});
  };
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto t = Tokens(line);
    if (t.empty()) continue;
    if (line.find("Preferred load address is") != std::string::npos && IsHex(t.back())) {
      preferred = std::stoull(t.back(), nullptr, 16);
      continue;
    }
    if (line.find("Publics by Value") != std::string::npos || line.find("Static symbols") != std::string::npos) {
      mode = kPublics;
      continue;
    }
    if (t.size() == 6 && t[0] == "Address" && t[1] == "Size" && t[5] == "Symbol") {
      mode = kLlvm;
      symbol_column = line.find("Symbol");
      continue;
    }
    if (mode == kPublics && t.size() >= 3) {
      const auto colon = t[0].find(':');
      if (colon == std::string::npos || !IsHex(t[0].substr(0, colon)) || !IsHex(t[0].substr(colon + 1)) ||
          !IsHex(t[2]))
        continue;
      if (std::stoul(t[0].substr(0, colon), nullptr, 16) == 0) continue;  // absolute symbol
      const uint64_t va = std::stoull(t[2], nullptr, 16);
      // The base is taken off to get an RVA: 0x140001010 - 0x140000000 = 0x1010. A lower address
      // would wrap, so it is skipped.
      if (va >= preferred) add(t[1], va - preferred);
    } else if (mode == kLlvm && t.size() == 4 && IsHex(t[0])) {
      size_t name_at = 0;
      // Steps over address, size and alignment to the start of the fourth word. A row naming an
      // output or input section can have four words too, but its name starts left of the Symbol
      // column.
      for (int i = 0; i < 3; ++i) name_at = line.find_first_of(" \t", line.find_first_not_of(" \t", name_at));
      name_at = line.find_first_not_of(" \t", name_at);
      if (name_at >= symbol_column) add(t[3], std::stoull(t[0], nullptr, 16));
    }
  }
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
  // Finds the first symbol above rva and steps back one: with symbols at 0x1000 and 0x1040, 0x1010
  // gives the first. Sizes are not kept, so an address past the last symbol gives that symbol.
  auto it = std::upper_bound(by_rva_.begin(), by_rva_.end(), rva,
                             [](uint64_t v, const Symbol &sym) { return v < sym.rva; });
  return it == by_rva_.begin() ? nullptr : &*std::prev(it);
}

}  // namespace vantrel
