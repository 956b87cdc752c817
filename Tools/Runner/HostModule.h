// A freshly loaded copy of the host build of the module.
//
// Firmware globals start at their load-time values because the image was just loaded;
// to give every run the same start, each HostModule loads its own copy of the shared
// object from a private, unnamed file (the object is read once per process), so no
// state is shared with any other instance.
//
// A fuzz target that runs thousands of inputs instead reuses one loaded copy per build
// (Reused): libFuzzer follows the coverage of a module that stays loaded, not of one
// unloaded again, and each reuse brings the copy's writable memory back to what it held
// right after loading.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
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

  // The one copy of a build this process reuses, in its load-time state; one user at a
  // time (a second one while the first holds it is refused).
  static std::shared_ptr<HostModule> Reused(const std::string &variant);
  // Whether host engines take Reused copies instead of fresh ones (fuzz targets).
  static void ReuseCopies(bool reuse);
  static bool ReusesCopies();
  // For make fuzz's figures: with VANTREL_FUZZ_MODULE_EDGES set, the edges of each
  // reused build's own code that any session reached are counted (from the build's
  // coverage counters, as each session ends) and printed when the process exits:
  // "module edges: REACHED of ALL (BUILD REACHED/ALL, ...)".
  static void CountReusedEdges();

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

  struct FunctionSymbol {
    uint64_t start, size;  // offsets from the load base
    std::string name;
  };
  // The object file's bytes and function list, read once per process.
  struct Source;

 private:
  struct Reuse {};
  HostModule(const std::string &variant, Reuse);
  static std::map<std::string, std::unique_ptr<HostModule>> &Loaded();  // the reused copies
  void Load(const std::string &path);
  void Snapshot();
  void Restore() const;

  void *handle_ = nullptr;
  int fd_ = -1;       // the private file this copy was loaded from, open while it is loaded
  std::string copy_;  // its name as the loader knows it
  uintptr_t base_ = 0;
  std::shared_ptr<const Source> source_;
  struct Segment {
    uint8_t *start;
    std::vector<uint8_t> bytes;
  };
  std::vector<Segment> writable_;  // Reused copies: writable memory as loaded
  uint8_t *counters_ = nullptr;    // the coverage counters of a build that has them
  size_t counter_count_ = 0;
  std::vector<bool> reached_;  // per counter: reached by some session
};

}  // namespace vantrel::runner
