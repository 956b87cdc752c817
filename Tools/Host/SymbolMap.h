// The linker's map of an image: symbol names and their RVAs, looked up by name and by
// address. The image engine symbolises addresses with it; `vantrel symbol` prints one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::host {

class SymbolMap {
 public:
  struct Symbol {
    uint32_t rva;
    std::string name;
  };

  // A linker map of this module's size is under 1 MiB; this leaves room for far larger.
  static constexpr uint64_t kMaxFileSize = 64ull << 20;

  // Reads the map of an image with this preferred base and size; symbols outside the
  // image are left out. A missing map or one without symbols is no error (error() says
  // so, and the image runs without names); a map that is there but is not a regular file
  // of a map's size is refused with InputError, as every input is.
  static SymbolMap Read(const std::string &map_path, uint64_t preferred_base, uint64_t image_size);
  // The map lld-link writes next to an image: "X.map" for "X.efi", else "X.efi.map".
  static std::string PathFor(const std::string &image_path);

  const std::string &path() const { return path_; }
  // Empty when the map was read and lists symbols.
  const std::string &error() const { return error_; }
  std::optional<uint32_t> Rva(const std::string &name) const;
  // The symbol at or below an RVA, or nullptr.
  const Symbol *Containing(uint64_t rva) const;

 private:
  std::string path_, error_;
  std::map<std::string, uint32_t> by_name_;
  std::vector<Symbol> by_rva_;  // sorted by RVA
};

}  // namespace vantrel::host
