// The image engine: the real Vantrel.efi, loaded into simulated SMRAM the way an SMM
// core loads a driver, executed instruction by instruction in the CPU emulator against
// the same simulated platform as the host build.
//
// Memory is shared: every platform region is mapped into the emulator onto the
// region's own host bytes, and the PCI Express window leads to the machine's MMIO map.
// Port I/O, the time-stamp counter, pause, breakpoints and the interrupt flag reach
// the same Machine methods, in the same order, as the host build's CPU seam. Service
// entry points are one-byte `ret` slots; reaching one runs the platform's service with
// the arguments of the Microsoft x64 convention.
//
// Anything the image must not do stops the run with an error naming the address and
// the instruction: an access to unmapped memory, a write to its code, execution outside
// its code and the service slots, a CPU exception, a stack overflow.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Host/PeImage.h"
#include "Session.h"
#include "Host/SymbolMap.h"

struct uc_struct;

namespace vantrel::runner {

class ImageEngine : public Engine {
 public:
  // Reads and checks the image (throws PeError when it is refused) and its symbol map.
  explicit ImageEngine(const std::string &image_path);
  ~ImageEngine() override;
  ImageEngine(const ImageEngine &) = delete;

  // The engine of a platform run by an image session, or nullptr.
  static ImageEngine *Of(sim::Platform &platform) { return dynamic_cast<ImageEngine *>(&platform.runner()); }

  // sim::ModuleRunner
  bool IdentityMapped() const override { return false; }
  uint64_t ServiceAddress(sim::ServiceId id, uint64_t page_base) override;
  uint64_t CallEfiapi(uint64_t function, const std::vector<uint64_t> &args) override;
  // Engine
  void Attach(sim::Platform &platform) override;
  uint64_t SymbolAddress(const std::string &symbol) const override;
  uint64_t EntryPoint() const override { return load_base_ + image_.entry_rva(); }
  uint64_t CallInternal(uint64_t function, const std::vector<uint64_t> &args) override {
    return CallEfiapi(function, args);
  }
  RunFigures Figures() const override;

  const host::PeImage &image() const { return image_; }
  uint64_t load_base() const { return load_base_; }
  // How many times the instruction at a module address inside the image ran.
  uint64_t Executions(uint64_t address) const;
  // The number of the instruction (counting from 1) at which the address first ran, or
  // 0 if it never did: the order in which routines were first entered.
  uint64_t FirstRun(uint64_t address) const;
  // Instructions run inside the image's code, all addresses together.
  uint64_t CodeExecutions() const;
  // Instructions run at service slots (one `ret` per service call).
  uint64_t ServiceSlotExecutions() const { return slot_executions_; }
  // Every address at which the image tried to run an instruction that is neither in its
  // own code nor a service slot; the first one stops the run.
  const std::vector<uint64_t> &ForeignExecutions() const { return foreign_executions_; }

  // Calls of probed routines: when the routine at a probed address is entered, and when
  // it returns to its caller (the return address with the caller's stack pointer).
  // Counts are of instructions run, the routine's own and everything it calls.
  struct ProbedCall {
    uint64_t address = 0;  // the probed routine
    uint64_t start = 0;    // instructions run before its first one
    uint64_t end = 0;      // instructions run up to and including its return (0: still open)
    int depth = 0;         // probed calls open around it
    uint64_t Instructions() const { return end > start ? end - start : 0; }
  };
  void Probe(uint64_t address) { probes_.push_back(address); }
  const std::vector<ProbedCall> &ProbedCalls() const { return probed_calls_; }

  // While on, every data read or write the image makes outside SMRAM is recorded
  // (address, width, the instruction that made it); reads of simulated memory are
  // counted besides (not those of the PCI Express window, which are device accesses).
  void WatchOutsideSmram(bool on) override;
  const std::vector<std::string> &OutsideSmramAccesses() const { return outside_smram_; }
  uint64_t OutsideSmramReads() const override { return outside_smram_reads_; }

  // The shadow stack, when the scenario has one in use (CR4.CET set): each call pushes
  // its return address, each return must find that address on top or a control-
  // protection fault stops the run, rdsspq reads the shadow-stack pointer and incsspq
  // pops entries. The entries are the engine's own; the pointer counts down from the
  // base of SMRAM, and no memory is behind it.
  size_t ShadowStackDepth() const { return shadow_.size(); }

  // The registers the Microsoft x64 convention makes a callee preserve, as they stand
  // between two calls; tests set them before a call and compare them after it.
  struct NonVolatile {
    uint64_t rbx, rbp, rdi, rsi, r12, r13, r14, r15;
    uint64_t xmm[10][2];  // XMM6..XMM15, low and high halves
    uint32_t mxcsr;
    bool operator==(const NonVolatile &) const = default;
  };
  NonVolatile ReadNonVolatile() const;
  void WriteNonVolatile(const NonVolatile &state);

  // "image+0x1234 (Function+0x10)" for an address, used in error messages.
  std::string Where(uint64_t address) const;
  // The image's calls open at the current instruction, innermost first, each as the
  // call instruction's "Function+0x10": ", called from A+0x1, B+0x2"; "" when none.
  std::string Callers() const;

 private:
  void MapMemory();
  void Fail(const std::string &what);
  std::string InstructionAt(uint64_t address) const;
  uint64_t Reg(int reg) const;
  void SetReg(int reg, uint64_t value);

  friend struct ImageEngineHooks;  // the emulator callbacks
  void Code(uint64_t address, uint32_t size);
  void Service(sim::ServiceId id);
  void TrackProbes(uint64_t address, uint64_t rsp);
  // The instruction at address (bytes p; call: it is a near call) as it moves the
  // shadow stack.
  void ShadowStackStep(uint64_t address, uint32_t size, const uint8_t *p, bool call);
  // A return to the address on top of the stack.
  void ShadowStackReturn(uint64_t address);
  uint64_t ShadowStackPointer() const;
  void DebugMessageEntry();

  std::string path_;
  host::PeImage image_;
  host::SymbolMap symbols_;

  uc_struct *uc_ = nullptr;
  sim::Platform *platform_ = nullptr;
  uint64_t load_base_ = 0;
  uint8_t *image_host_ = nullptr;
  std::vector<bool> page_executable_;
  std::vector<uint64_t> executions_;
  std::vector<uint64_t> first_run_;
  std::map<uint64_t, sim::ServiceId> slots_;
  uint64_t sentinel_ = 0;
  uint64_t debug_entry_ = ~0ull;  // the debug library's entry, where messages are seen
  uint64_t stack_top_ = 0, stack_bottom_ = 0, lowest_rsp_ = 0;

  int depth_ = 0;
  std::string fault_;
  uint64_t fault_rip_ = 0;       // where the first fault of the run was found
  uint64_t accesses_seen_ = 0;   // machine events at the last instruction
  uint64_t last_access_at_ = 0;  // instruction count when the trace last grew
  uint64_t instructions_ = 0, port_accesses_ = 0, slot_executions_ = 0;
  std::vector<uint64_t> foreign_executions_;
  std::vector<uint64_t> probes_;
  struct OpenCall {
    size_t index;
    uint64_t return_address, return_rsp;
  };
  std::vector<OpenCall> open_calls_;
  // Every call the image made that has not returned: the call instruction and the stack
  // pointer it ran at (the callee's frame lies below it; a return or a long jump leaves
  // the stack pointer at or above it).
  struct ImageCall {
    uint64_t site, rsp;
  };
  std::vector<ImageCall> image_calls_;
  std::vector<ProbedCall> probed_calls_;
  bool watching_ = false;
  std::vector<std::string> outside_smram_;
  uint64_t outside_smram_reads_ = 0;
  bool shadow_on_ = false;
  std::vector<uint64_t> shadow_;
};

}  // namespace vantrel::runner
