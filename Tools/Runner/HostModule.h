// A freshly loaded copy of the host build of the module.
//
// Firmware globals start at their load-time values because the image was just loaded;
// to give every run the same start, each HostModule copies the shared object to a
// private file and loads that copy, so no state is shared with any other instance.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::runner {

class HostModule {
 public:
  // Variant names follow the build: "" for the default build, else "noassert", "halt", ...
  explicit HostModule(const std::string &variant = "");
  ~HostModule();
  HostModule(const HostModule &) = delete;
  HostModule &operator=(const HostModule &) = delete;

  void *Symbol(const char *name) const;  // throws when missing
  template <typename Fn>
  Fn Function(const char *name) const {
    return reinterpret_cast<Fn>(Symbol(name));
  }
  template <typename T>
  T *Variable(const char *name) const {
    return static_cast<T *>(Symbol(name));
  }

  static std::string PathFor(const std::string &variant);

  // "Function+0x1C" for a code address inside this copy, static functions included
  // (from the object's symbol table), "" for an address outside it.
  std::string Locate(const void *address) const;

 private:
  struct FunctionSymbol {
    uint64_t start, size;  // offsets from the load base
    std::string name;
  };
  void ReadFunctions(const std::string &path);

  void *handle_ = nullptr;
  std::string copy_;  // the private file this copy was loaded from
  uintptr_t base_ = 0;
  std::vector<FunctionSymbol> functions_;  // by start
};

}  // namespace vantrel::runner
