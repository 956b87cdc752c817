/*
 * Runs a PE image in the Unicorn CPU emulator on top of a simulated platform's own memory. Attach
 * must come before any call: it loads the image into SMRAM, sets up the stack, return slots and
 * page protections, and installs the hooks. CallEfiapi then starts emulation, and Code runs ahead
 * of each instruction to count it, enforce the limits, and pass CPU-seam instructions to the
 * Machine and service slots to the platform. The callbacks share fault_: the first failure is
 * recorded there and emulation stops, and CallEfiapi turns it into an exception once the emulator
 * has returned.
 */
#include "ImageEngine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vantrel::runner {

using sim::Info;
using sim::Platform;
using sim::ServiceId;
namespace layout = sim::layout;

namespace {

// A run that executes more instructions than this is taken to be stuck.
constexpr uint64_t kInstructionLimit = 400'000'000;
// A run that executes this many instructions without a single machine access or service
// call is taken to be stuck in a loop. The longest such stretch of a working run is
// about 7,000 instructions (formatting one message); the fixture's 40 KiB stack probe
// takes 131,000. A silent loop is ended in well under a second.
constexpr uint64_t kSilentInstructionLimit = 10'000'000;
// Unit of mapping and protection: region bases and sizes must be multiples of it, and protected
// sizes are rounded up to it.
constexpr uint64_t kPage = 0x1000;
// The slot after the last service in the SMM service page: the return address of every
// call into the image, at which emulation stops.
constexpr uint64_t kSentinelSlot = 0xFF0;
// Slots are 16 bytes apart, so at most 0xFF0 / 16 = 255 services fit, the last at 0xFE0.
static_assert(sim::kServiceCount * 16 <= kSentinelSlot, "service slots must leave room for the sentinel");
constexpr uint64_t kEflagsIf = sim::Machine::kEflagsIf;

using host::Hex;

// Throws, so it serves the setup code; emulator callbacks report through Fail instead.
void Check(uc_err err, const char *what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string("image engine: ") + what + ": " + uc_strerror(err));
}

// Vectors without a name here fall back to "interrupt"; the message built in Interrupt prints the
// number beside it.
const char *ExceptionName(uint32_t vector) {
  switch (vector) {
    case 0: return "#DE divide error";
    case 1: return "#DB debug";
    case 3: return "#BP breakpoint";
    case 4: return "#OF overflow";
    case 5: return "#BR bound range";
    case 6: return "#UD invalid opcode";
    case 7: return "#NM no math coprocessor";
    case 8: return "#DF double fault";
    case 12: return "#SS stack fault";
    case 13: return "#GP general protection";
    case 14: return "#PF page fault";
    case 16: return "#MF floating-point error";
    case 17: return "#AC alignment check";
    case 19: return "#XM SIMD floating-point";
    default: return "interrupt";
  }
}

}  // namespace

// The emulator calls these with the engine as user data. No exception may cross the
// emulator: a failure is recorded and the run is stopped.
struct ImageEngineHooks {
  // The user pointer given to each hook and to the MMIO mapping is the engine's `this`, which
  // makes this cast valid.
  static ImageEngine &E(void *self) { return *static_cast<ImageEngine *>(self); }

  static void Code(uc_engine *, uint64_t address, uint32_t size, void *self) {
    try {
      E(self).Code(address, size);
    } catch (const std::exception &e) {
      // When a nested CallEfiapi throws through a service, fault_ is still set, because it is
      // cleared only at depth 0; this Fail then keeps the inner message.
      E(self).Fail(std::string("at ") + E(self).Where(address) + ": " + e.what());
    }
  }
  static uint32_t In(uc_engine *, uint32_t port, int size, void *self) {
    ImageEngine &e = E(self);
    // Counted before the machine is asked, so an access that fails is in the figures too.
    ++e.port_accesses_;
    try {
      return e.platform_->machine().In(uint16_t(port), uint8_t(size));
    } catch (const std::exception &x) {
      e.Fail(std::string("in from port ") + Hex(port) + ": " + x.what());
      // The emulator needs some value even though the run is already being stopped.
      return 0xFFFFFFFFu;
    }
  }
  static void Out(uc_engine *, uint32_t port, int size, uint32_t value, void *self) {
    ImageEngine &e = E(self);
    ++e.port_accesses_;
    try {
      e.platform_->machine().Out(uint16_t(port), uint8_t(size), value);
    } catch (const std::exception &x) {
      e.Fail(std::string("out to port ") + Hex(port) + ": " + x.what());
    }
  }
  static uint64_t MmioRead(uc_engine *, uint64_t offset, unsigned size, void *self) {
    try {
      // Unicorn passes an offset into the window while the machine takes full addresses, so offset
      // 0x10 becomes the window base + 0x10.
      return E(self).platform_->machine().MmioRead(E(self).platform_->pci_express_base() + offset, uint8_t(size));
    } catch (const std::exception &x) {
      E(self).Fail(std::string("MMIO read: ") + x.what());
      return ~0ull;
    }
  }
  static void MmioWrite(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *self) {
    try {
      E(self).platform_->machine().MmioWrite(E(self).platform_->pci_express_base() + offset, uint8_t(size), value);
    } catch (const std::exception &x) {
      E(self).Fail(std::string("MMIO write: ") + x.what());
    }
  }
  static bool Invalid(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *self) {
    ImageEngine &e = E(self);
    const uint64_t rip = e.Reg(UC_X86_REG_RIP);
    const std::string n = std::to_string(size) + "-byte ";
    std::string what;
    switch (type) {
      case UC_MEM_READ_UNMAPPED: what = n + "read at " + e.Where(address) + ", outside simulated memory"; break;
      case UC_MEM_WRITE_UNMAPPED: what = n + "write at " + e.Where(address) + ", outside simulated memory"; break;
      case UC_MEM_FETCH_UNMAPPED: what = "execution at " + e.Where(address) + ", outside simulated memory"; break;
      case UC_MEM_WRITE_PROT:
        what = n + "write at " + e.Where(address) + ", which is read-only (code or headers)";
        break;
      case UC_MEM_READ_PROT: what = n + "read at " + e.Where(address) + ", which is not readable"; break;
      case UC_MEM_FETCH_PROT: what = "execution at " + e.Where(address) + ", which is not executable"; break;
      default: what = "invalid access at " + e.Where(address); break;
    }
    // On a failed fetch the address itself is the culprit, so it is listed as a foreign execution.
    // On a failed data access the culprit is the instruction at RIP, which is named with its
    // bytes.
    if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
      e.foreign_executions_.push_back(address);
      e.Fail(what);
    } else {
      e.Fail(what + ", by the instruction at " + e.Where(rip) + ": " + e.InstructionAt(rip));
    }
    // False tells Unicorn the access was not repaired, so uc_emu_start returns an error.
    // CallEfiapi looks at fault_ first, so the message recorded here is the one reported.
    return false;
  }
  // Each exception that arrives here ends the run. A one-byte int3 in the image's code does not
  // get this far, since Code moves RIP past it.
  static void Interrupt(uc_engine *, uint32_t vector, void *self) {
    ImageEngine &e = E(self);
    const uint64_t rip = e.Reg(UC_X86_REG_RIP);
    e.Fail("CPU exception " + std::to_string(vector) + " (" + ExceptionName(vector) + ") near " + e.Where(rip) + ": " +
           e.InstructionAt(rip));
  }
  static void Watch(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *self) {
    ImageEngine &e = E(self);
    // The hook stays installed for the whole life of the engine, so this test is what makes it
    // idle while nobody watches.
    if (!e.watching_) return;
    const uint64_t rip = e.Reg(UC_X86_REG_RIP);
    const uint64_t window = e.platform_->pci_express_base();
    // A read of boot memory is both counted and listed; a write, or a read inside the PCI Express
    // window, is only listed.
    if (type == UC_MEM_READ && (address < window || address - window >= sim::layout::kPciExpressSize))
      ++e.outside_smram_reads_;
    e.outside_smram_.push_back(std::string(type == UC_MEM_WRITE ? "write" : "read") + " of " + std::to_string(size) +
                               " bytes at " + e.Where(address) + " by the instruction at " + e.Where(rip));
  }
};

// The image is read in the initializer list, so a refused image throws before an emulator has been
// opened. A symbol map error is kept in symbols_ and raised by SymbolAddress.
ImageEngine::ImageEngine(const std::string &image_path)
    : path_(image_path), image_(host::PeImage::ReadFile(image_path)) {
  symbols_ = host::SymbolMap::Read(host::SymbolMap::PathFor(image_path), image_.preferred_base(), image_.image_size());
  Check(uc_open(UC_ARCH_X86, UC_MODE_64, &uc_), "cannot open the emulator");
}

ImageEngine::~ImageEngine() {
  // The regions were mapped by pointer, so their bytes stay with the platform.
  if (uc_) uc_close(uc_);
}

// Attach sets load_base_; before that the result is the bare RVA.
uint64_t ImageEngine::SymbolAddress(const std::string &symbol) const {
  if (!symbols_.error().empty())
    throw std::runtime_error("image engine: " + symbols_.error() + " (looking up " + symbol + ")");
  const auto rva = symbols_.Rva(symbol);
  if (!rva)
    throw std::runtime_error("image engine: " + path_ + " has no symbol \"" + symbol + "\" in " + symbols_.path());
  return load_base_ + *rva;
}

// Works before and after Attach. The slot is remembered in either case, and its `ret` byte is
// written now if a platform is present, otherwise by Attach. Service 3, for example, gets
// page_base + 0x30.
uint64_t ImageEngine::ServiceAddress(ServiceId id, uint64_t page_base) {
  const uint64_t slot = page_base + 16 * uint64_t(id);
  slots_[slot] = id;
  if (platform_) *static_cast<uint8_t *>(platform_->Host(slot, 1)) = 0xC3;  // ret
  return slot;
}

void ImageEngine::Attach(Platform &platform) {
  // Only a pointer is kept, so the platform must outlive every use of the engine.
  platform_ = &platform;
  const sim::Region &smram = platform.smram();
  load_base_ = smram.base + layout::kImageOffset;
  if (image_.image_size() > layout::kImageSize)
    throw host::PeError(path_ + ": image size " + Hex(image_.image_size()) + " exceeds the SMRAM image area");
  // Code reads opcodes straight through this pointer, without asking the emulator for each
  // instruction.
  image_host_ = static_cast<uint8_t *>(platform.Host(load_base_, image_.image_size()));
  image_.LoadInto(image_host_, image_.image_size(), load_base_);

  // Fills in the slots that were handed out before a platform was attached.
  for (const auto &[slot, id] : slots_) *static_cast<uint8_t *>(platform.Host(slot, 1)) = 0xC3;
  sentinel_ = smram.base + layout::kSmmServicePageOffset + kSentinelSlot;
  *static_cast<uint8_t *>(platform.Host(sentinel_, 1)) = 0xF4;  // hlt: never executed, emulation stops first
  stack_bottom_ = smram.base + layout::kStackOffset;
  stack_top_ = stack_bottom_ + layout::kStackSize;
  // Starting at the top makes the peak stack figure 0 until something runs.
  lowest_rsp_ = stack_top_;

  // Without this symbol debug_entry_ keeps its initial ~0 and messages are not noted.
  if (const auto entry = symbols_.Rva("DebugRouteMessage")) debug_entry_ = load_base_ + *entry;
  shadow_on_ = platform.scenario().shadow_stack;

  // One flag per page, set for every page an executable section touches. A section at RVA 0x1000
  // with size 0x1234 covers pages 1 and 2, because the end is rounded up: 0x3233 / 0x1000 = 3,
  // exclusive.
  page_executable_.assign(image_.image_size() / kPage, false);
  for (const auto &s : image_.sections())
    if (s.executable())
      for (uint64_t p = s.rva / kPage; p < (uint64_t(s.rva) + s.virtual_size + kPage - 1) / kPage; ++p)
        page_executable_[p] = true;
  // One counter per image byte, so an RVA is the index directly; only bytes where an instruction
  // starts get a count.
  executions_.assign(image_.image_size(), 0);
  first_run_.assign(image_.image_size(), 0);

  // Protections are computed from load_base_ and the section table, so both must be in place by
  // now.
  MapMemory();

  sim::Machine &m = platform.machine();
  SetReg(UC_X86_REG_CR4, m.ReadCr4());
  // Bit 1 of EFLAGS always reads as one on x86; the interrupt flag starts out as the machine has
  // it.
  SetReg(UC_X86_REG_EFLAGS, 0x2 | (m.InterruptsEnabled() ? kEflagsIf : 0));

  uc_hook h;
  // A begin of 1 with an end of 0 is Unicorn's way of hooking every address.
  Check(uc_hook_add(uc_, &h, UC_HOOK_CODE, (void *)&ImageEngineHooks::Code, this, 1, 0), "code hook");
  Check(uc_hook_add(uc_, &h, UC_HOOK_INSN, (void *)&ImageEngineHooks::In, this, 1, 0, UC_X86_INS_IN), "in hook");
  Check(uc_hook_add(uc_, &h, UC_HOOK_INSN, (void *)&ImageEngineHooks::Out, this, 1, 0, UC_X86_INS_OUT), "out hook");
  Check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, (void *)&ImageEngineHooks::Invalid, this, 1, 0), "memory hook");
  Check(uc_hook_add(uc_, &h, UC_HOOK_INTR, (void *)&ImageEngineHooks::Interrupt, this, 1, 0), "interrupt hook");
  // The watch of accesses outside SMRAM: installed before anything is translated, since
  // memory hooks are compiled into translated code, and switched by a flag, since adding
  // or removing one later drops every translation (seconds of the emulator's buffer).
  Check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, (void *)&ImageEngineHooks::Watch, this, 0,
                    smram.base - 1),
        "watch hook");
  // The other half of the range: the first watch hook ends just below SMRAM and this one starts
  // just above it, so accesses inside SMRAM cost no callback.
  Check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, (void *)&ImageEngineHooks::Watch, this,
                    smram.base + smram.size, ~0ull),
        "watch hook");
}

// Every region on its own host bytes; then page protections as an SMM core with memory
// protection sets them: image headers read-only, code read+execute, data not executable,
// the service slots executable, everything else read+write.
void ImageEngine::MapMemory() {
  for (const auto &r : platform_->regions()) {
    // Unicorn maps whole pages only; testing here lets the error name the region.
    if (r.base % kPage || r.size % kPage || r.size == 0)
      throw std::runtime_error("image engine: region " + r.name + " is not page-aligned");
    // No region is executable at first; only the protections set below grant execution.
    Check(uc_mem_map_ptr(uc_, r.base, r.size, UC_PROT_READ | UC_PROT_WRITE, r.host),
          ("cannot map region " + r.name).c_str());
  }
  Check(uc_mmio_map(uc_, platform_->pci_express_base(), layout::kPciExpressSize, &ImageEngineHooks::MmioRead, this,
                    &ImageEngineHooks::MmioWrite, this),
        "cannot map the PCI Express window");

  auto protect = [&](uint64_t address, uint64_t size, uint32_t perms) {
    // Rounds up to whole pages: 0x234 becomes 0x1000, while 0 stays 0 and is skipped.
    size = (size + kPage - 1) & ~(kPage - 1);
    if (size) Check(uc_mem_protect(uc_, address, size, perms), "cannot set page protection");
  };
  protect(load_base_, image_.headers_size(), UC_PROT_READ);
  // Executable is tested first, so a section marked both executable and writable is mapped without
  // write access.
  for (const auto &s : image_.sections())
    protect(load_base_ + s.rva, s.virtual_size,
            s.executable() ? UC_PROT_READ | UC_PROT_EXEC
            : s.writable() ? UC_PROT_READ | UC_PROT_WRITE
                           : UC_PROT_READ);
  // The sentinel lies in this page too. The image cannot overwrite a slot, while the engine still
  // writes them through host memory.
  protect(platform_->smram().base + layout::kSmmServicePageOffset, kPage, UC_PROT_READ | UC_PROT_EXEC);
  protect(platform_->boot().base + layout::kBootServicePageOffset, kPage, UC_PROT_READ | UC_PROT_EXEC);
}

uint64_t ImageEngine::Reg(int reg) const {
  // Unicorn writes only the register's own width, so the zero fills the upper bytes for narrow
  // ones such as MXCSR.
  uint64_t v = 0;
  uc_reg_read(uc_, reg, &v);
  return v;
}

// For registers of up to 64 bits; the XMM registers need 16 bytes and are accessed directly in
// ReadNonVolatile and WriteNonVolatile.
void ImageEngine::SetReg(int reg, uint64_t value) { uc_reg_write(uc_, reg, &value); }

void ImageEngine::Fail(const std::string &what) {
  // Later failures usually follow from the first, so only the first is kept, with the RIP at that
  // moment.
  if (fault_.empty()) {
    fault_ = what;
    fault_rip_ = Reg(UC_X86_REG_RIP);
  }
  // This only requests a stop: the hook that called Fail keeps running, so its code must return by
  // itself.
  uc_emu_stop(uc_);
}

// The most specific description has to be tried first, because the image, the slots and the stack
// all lie inside platform regions. Before Attach only the number is returned.
std::string ImageEngine::Where(uint64_t address) const {
  std::string s = Hex(address);
  if (!platform_) return s;
  const uint64_t rva = address - load_base_;
  if (address >= load_base_ && rva < image_.image_size()) {
    s += " (image+" + Hex(rva);
    if (const host::SymbolMap::Symbol *symbol = symbols_.Containing(rva))
      s += ", " + symbol->name + (rva == symbol->rva ? "" : "+" + Hex(rva - symbol->rva));
    return s + ")";
  }
  if (auto slot = slots_.find(address); slot != slots_.end())
    return s + " (service slot " + Info(slot->second).Name + ")";
  if (const uint64_t window = platform_->pci_express_base();
      address >= window && address - window < layout::kPciExpressSize)
    return s + " (PCI Express window+" + Hex(address - window) + ")";
  for (const auto &r : platform_->regions())
    if (address >= r.base && address - r.base < r.size) {
      const uint64_t off = address - r.base;
      if (r.smram && off >= layout::kStackOffset && off < layout::kStackOffset + layout::kStackSize)
        return s + " (stack, SMRAM+" + Hex(off) + ")";
      return s + " (" + r.name + "+" + Hex(off) + ")";
    }
  return s;
}

std::string ImageEngine::Callers() const {
  std::string out;
  // The newest call is at the back, so walking backwards lists the innermost caller first.
  for (auto call = image_calls_.rbegin(); call != image_calls_.rend(); ++call) {
    const uint64_t rva = call->site - load_base_;
    const host::SymbolMap::Symbol *symbol = symbols_.Containing(rva);
    out += (out.empty() ? ", called from " : ", ") +
           (symbol ? symbol->name + "+" + Hex(rva - symbol->rva) : "image+" + Hex(rva));
  }
  return out;
}

std::string ImageEngine::InstructionAt(uint64_t address) const {
  std::string s = "bytes";
  // An x86 instruction is at most 15 bytes long, so the list may run on into the following ones.
  // Reading single bytes still shows what is there when mapped memory ends partway.
  for (int i = 0; i < 15; ++i) {
    uint8_t b;
    if (uc_mem_read(uc_, address + i, &b, 1) != UC_ERR_OK) break;
    char buf[4];
    snprintf(buf, sizeof(buf), " %02x", b);
    s += buf;
  }
  return s == "bytes" ? "(instruction unreadable)" : s;
}

// Gives 0 for an address outside the image and for one in the middle of an instruction.
uint64_t ImageEngine::Executions(uint64_t address) const {
  const uint64_t rva = address - load_base_;
  return address >= load_base_ && rva < executions_.size() ? executions_[rva] : 0;
}

uint64_t ImageEngine::FirstRun(uint64_t address) const {
  const uint64_t rva = address - load_base_;
  return address >= load_base_ && rva < first_run_.size() ? first_run_[rva] : 0;
}

// Lower than instructions_ whenever services ran, since their slots are outside this table.
uint64_t ImageEngine::CodeExecutions() const {
  uint64_t sum = 0;
  for (uint64_t n : executions_) sum += n;
  return sum;
}

// Runs before every instruction. The CPU-seam instructions call the Machine exactly as
// the host build's seam does, so both runs leave the same trace.
void ImageEngine::Code(uint64_t address, uint32_t size) {
  // Counted first, so numbering starts at 1 and a 0 in first_run_ can mean "never".
  ++instructions_;
  if (!fault_.empty()) {
    uc_emu_stop(uc_);
    return;
  }
  // CallEfiapi does not reset instructions_, so this limit covers all calls on the engine
  // together, while the silence below is measured afresh for each top-level call.
  if (instructions_ > kInstructionLimit)
    return Fail("more than " + std::to_string(kInstructionLimit) + " instructions; the image is stuck near " +
                Where(address));
  // Any change in the machine's event count restarts the silence. If it was last seen to change at
  // instruction 1,000, the run fails at instruction 10,001,001.
  if (const uint64_t accesses = platform_->machine().Events(); accesses != accesses_seen_) {
    accesses_seen_ = accesses;
    last_access_at_ = instructions_;
  } else if (instructions_ - last_access_at_ > kSilentInstructionLimit) {
    return Fail(std::to_string(kSilentInstructionLimit) +
                " instructions without a port access or service call; the image is stuck near " + Where(address));
  }
  const uint64_t rsp = Reg(UC_X86_REG_RSP);
  if (rsp < lowest_rsp_) {
    lowest_rsp_ = rsp;
    // Fails 64 bytes before the real bottom. RSP is the value before this instruction, so a large
    // `sub rsp` is noticed at the instruction after it.
    if (rsp < stack_bottom_ + 64)
      return Fail("stack overflow: RSP " + Where(rsp) + " below the SMRAM stack, at " + Where(address));
  }

  if (!probes_.empty()) TrackProbes(address, rsp);
  while (!image_calls_.empty() && image_calls_.back().rsp <= rsp) image_calls_.pop_back();
  // Must happen before the routine's first instruction runs, while the argument registers still
  // hold what the caller passed.
  if (address == debug_entry_) DebugMessageEntry();

  const uint64_t rva = address - load_base_;
  if (address >= load_base_ && rva < executions_.size() && page_executable_[rva / kPage]) {
    if (executions_[rva]++ == 0) first_run_[rva] = instructions_;
    const uint8_t *p = image_host_ + rva;
    // call rel32, or call r/m64 (FF /2), with or without a REX prefix.
    const uint8_t *op = size >= 2 && (p[0] & 0xF0) == 0x40 ? p + 1 : p;
    // For FF the middle three bits of the next byte choose the operation: FF D0 gives 2, a call,
    // while FF E0 gives 4, a jump. The size test keeps that byte within the instruction.
    const bool call = op[0] == 0xE8 || (op[0] == 0xFF && op - p + 1u < size && ((op[1] >> 3) & 7) == 2);
    // RSP is taken before the return address is pushed. A call made at 0x1000 runs its callee at
    // 0xFF8 or lower, and the entry is dropped once RSP is back at 0x1000.
    if (call) image_calls_.push_back({address, rsp});
    if (shadow_on_) {
      ShadowStackStep(address, size, p, call);
      // A shadow-stack fault must end the step here, before the instruction can reach the machine
      // and add to the trace.
      if (!fault_.empty()) return;
    }
    sim::Machine &m = platform_->machine();
    if (size == 1) {
      switch (p[0]) {
        case 0xCC:  // int3: counted as a breakpoint; execution goes on after it
          m.Breakpoint();
          SetReg(UC_X86_REG_RIP, address + 1);
          break;
        case 0x9C: {  // pushfq: pushes the flags with the machine's interrupt flag
          const uint64_t machine_flags = m.ReadEflags();
          // The hook runs before the push, so correcting the flag now puts the machine's value on
          // the stack. The mask keeps bits 0 to 21, where the defined flags are.
          const uint64_t flags = Reg(UC_X86_REG_EFLAGS) & 0x3FFFFF;
          SetReg(UC_X86_REG_EFLAGS, (flags & ~kEflagsIf) | (machine_flags & kEflagsIf));
          break;
        }
        // The instruction still executes in the emulator afterwards, which brings its own
        // interrupt flag in line with the machine's; the same goes for sti.
        case 0xFA:  // cli
          m.SetInterruptFlag(false);
          break;
        case 0xFB:  // sti
          m.SetInterruptFlag(true);
          break;
          // popfq (0x9D) runs as it is: the seam never restores flags, so the host build
          // has no machine call to mirror, and the next pushfq syncs IF again.
      }
    } else if (size == 2) {
      // Replaced rather than executed, so the time comes from the machine. A counter of
      // 0x100000002 gives RAX = 2 and RDX = 1, and RIP moves past the two bytes.
      if (p[0] == 0x0F && p[1] == 0x31) {  // rdtsc
        const uint64_t tsc = m.ReadTsc();
        SetReg(UC_X86_REG_RAX, tsc & 0xFFFFFFFFu);
        SetReg(UC_X86_REG_RDX, tsc >> 32);
        SetReg(UC_X86_REG_RIP, address + 2);
      } else if (p[0] == 0xF3 && p[1] == 0x90) {  // pause
        m.Pause();
      }
    }
    return;
  }
  // The normal end of a call, which must not be taken for foreign execution.
  if (address == sentinel_) return;
  if (auto slot = slots_.find(address); slot != slots_.end()) {
    ++slot_executions_;
    Service(slot->second);
    // The slot's own `ret` returns to the caller.
    if (shadow_on_ && fault_.empty()) ShadowStackReturn(address);
    return;
  }
  foreign_executions_.push_back(address);
  Fail("execution outside the image's code at " + Where(address) + ": " + InstructionAt(address));
}

// DebugRouteMessage(ErrorLevel, Format, VaListMarker, BaseListMarker): the marker points
// at the arguments, one 8-byte slot each, as does the base list when it is given.
void ImageEngine::DebugMessageEntry() {
  const uint64_t level = Reg(UC_X86_REG_RCX), format = Reg(UC_X86_REG_RDX);
  // A nonzero base list takes precedence over the marker.
  const uint64_t base = Reg(UC_X86_REG_R9), arguments = base ? base : Reg(UC_X86_REG_R8);
  // The number of arguments is not known here, so they are fetched on demand; argument 2 is at
  // arguments + 16. The lambda refers to locals and is valid only during this call.
  platform_->NoteMessage(level, format, [&](size_t i) {
    uint64_t word = 0;
    uc_mem_read(uc_, arguments + 8 * i, &word, sizeof(word));
    return word;
  });
}

void ImageEngine::TrackProbes(uint64_t address, uint64_t rsp) {
  // Matching RSP as well as the address keeps a recursive call from closing its outer one. The
  // loop is for a probed routine that jumps to another: both then return to the same place.
  while (!open_calls_.empty() && address == open_calls_.back().return_address && rsp == open_calls_.back().return_rsp) {
    // The current instruction is already counted but belongs to the caller. A routine entered at
    // count 101 and back at count 151 has start 100 and end 150, so 50 instructions.
    probed_calls_[open_calls_.back().index].end = instructions_ - 1;
    open_calls_.pop_back();
  }
  if (std::find(probes_.begin(), probes_.end(), address) == probes_.end()) return;
  uint64_t return_address = 0;
  // On entry the return address is on top of the stack, and the return will leave RSP 8 higher.
  if (uc_mem_read(uc_, rsp, &return_address, sizeof(return_address)) != UC_ERR_OK) return;
  probed_calls_.push_back({address, instructions_ - 1, 0, int(open_calls_.size())});
  // Holds an index because probed_calls_ may move its elements as it grows.
  open_calls_.push_back({probed_calls_.size() - 1, return_address, rsp + 8});
}

RunFigures ImageEngine::Figures() const {
  RunFigures f;
  f.instructions = instructions_;
  f.port_accesses = port_accesses_;
  // The deepest point over all calls since Attach, not just the latest one.
  f.peak_stack_bytes = stack_top_ - lowest_rsp_;
  return f;
}

void ImageEngine::WatchOutsideSmram(bool on) {
  if (!platform_) throw std::runtime_error("image engine: not attached to a platform");
  // Switching on starts a new record; switching off keeps it for reading.
  if (on) {
    outside_smram_.clear();
    outside_smram_reads_ = 0;
  }
  watching_ = on;
}

// Throws whatever the constructor throws; the returned engine still has to be attached before it
// can run anything.
std::unique_ptr<Engine> MakeImageEngine(const std::string &image_path) {
  return std::make_unique<ImageEngine>(image_path);
}

}  // namespace vantrel::runner
