// One module loaded on one simulated platform, run by one engine.
//
//   EngineKind::Host   the host build (a fresh copy of the shared object) on the simulator
//   EngineKind::Image  the real Vantrel.efi, loaded into simulated SMRAM and executed in the
//                      CPU emulator against the same simulator
//
// Both engines offer the same operations, so every scenario runs both ways and the
// results (trace, observations, status) can be compared entry by entry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BoardFile.h"
#include "Platform.h"

namespace vantrel::runner {

enum class EngineKind { Host, Image };

// Thrown when a run cannot complete: the module faulted, hung or did what it must not.
// `where` names the module code it stopped in ("CpuDeadLoop+0x2A"), "" when unknown.
class RunError : public std::runtime_error {
 public:
  RunError(const std::string &what, std::string where) : std::runtime_error(what), where(std::move(where)) {}
  std::string where;
};
const char *EngineName(EngineKind engine);

struct RunFigures {
  uint64_t instructions = 0;  // emulated image only
  uint64_t port_accesses = 0;
  uint64_t peak_stack_bytes = 0;  // emulated image only
};

class Engine;

class Session {
 public:
  // variant: "" for the default board, else a test board (Tests/Boards/NAME.conf:
  // "noassert", "halt", ...). image_path overrides the image for EngineKind::Image. The
  // platform decodes the ACPI I/O block and the PCI Express window where the module's
  // board settings (its board record) put them, unless the scenario says otherwise.
  Session(const sim::Scenario &scenario, EngineKind engine, const std::string &variant = "",
          const std::string &image_path = "");
  ~Session();
  Session(const Session &) = delete;

  EngineKind kind() const { return kind_; }
  // The board settings the module was built with.
  const board::Board &board() const { return board_; }
  sim::Platform &platform() { return *platform_; }

  // ImageEntryPoint (image handle, system table) -> status.
  uint64_t Boot();
  // After Boot: installs the End-of-DXE protocol in the SMM database, as the SMM core does.
  void SignalEndOfDxe() { platform_->SignalEndOfDxe(); }

  // Calls a module function by name with integer/pointer arguments. efiapi: the function
  // uses the firmware calling convention even in the host build.
  uint64_t Call(const std::string &symbol, const std::vector<uint64_t> &args = {}, bool efiapi = false);
  // Module address of a function or global.
  uint64_t Symbol(const std::string &symbol) const;
  template <typename T>
  T *Variable(const std::string &symbol) const {
    return platform_->HostAs<T>(Symbol(symbol));
  }

  // While on, the module's reads of memory outside SMRAM (the boot-services memory) are
  // counted; the count stays readable after the watch is off, until it is on again.
  void WatchOutsideSmram(bool on);
  uint64_t OutsideSmramReads() const;

  RunFigures Figures() const;
  // Everything two runs of the same scenario must agree on.
  struct Outcome {
    std::vector<std::string> trace;
    std::map<std::string, std::string> observations;
  };
  Outcome Collect() const;

  static std::string DefaultImagePath(const std::string &variant = "");
  // The board settings a module file (image or host build) holds: its board record, or
  // the reference settings when it has none. Throws when the record is damaged.
  static board::Board ModuleBoard(const std::string &path);

 private:
  EngineKind kind_;
  board::Board board_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<sim::Platform> platform_;
};

// Creates the engine for a session; each engine lives in its own file.
std::unique_ptr<Engine> MakeHostEngine(const std::string &variant);
std::unique_ptr<Engine> MakeImageEngine(const std::string &image_path);

// An engine: the platform's module runner, plus loading, symbols and calls.
class Engine : public sim::ModuleRunner {
 public:
  // Called once the platform exists: load the module against it.
  virtual void Attach(sim::Platform &platform) = 0;
  virtual uint64_t SymbolAddress(const std::string &symbol) const = 0;
  virtual uint64_t EntryPoint() const = 0;
  // Calls with the module's internal convention (host: System V; image: Microsoft x64).
  virtual uint64_t CallInternal(uint64_t function, const std::vector<uint64_t> &args) = 0;
  virtual RunFigures Figures() const { return {}; }
  virtual void WatchOutsideSmram(bool on) = 0;
  virtual uint64_t OutsideSmramReads() const = 0;
};

}  // namespace vantrel::runner
