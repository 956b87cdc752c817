// The Microsoft x64 calling convention in the emulator: service slots reached by the
// image take their arguments from registers and the stack, calls into the image get
// theirs laid out the same way, and the registers a callee must keep are read and
// written as one set.
#include <unicorn/unicorn.h>

#include <stdexcept>

#include "ImageEngine.h"

namespace vantrel::runner {

using sim::ServiceId;

namespace {

constexpr int kArgRegs[4] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};

void Check(uc_err err, const char *what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string("image engine: ") + what + ": " + uc_strerror(err));
}

constexpr int kNonVolatileGprs[8] = {UC_X86_REG_RBX, UC_X86_REG_RBP, UC_X86_REG_RDI, UC_X86_REG_RSI,
                                     UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};

}  // namespace

ImageEngine::NonVolatile ImageEngine::ReadNonVolatile() const {
  NonVolatile s{};
  uint64_t *gprs[8] = {&s.rbx, &s.rbp, &s.rdi, &s.rsi, &s.r12, &s.r13, &s.r14, &s.r15};
  for (int i = 0; i < 8; ++i) *gprs[i] = Reg(kNonVolatileGprs[i]);
  for (int i = 0; i < 10; ++i) uc_reg_read(uc_, UC_X86_REG_XMM6 + i, s.xmm[i]);
  s.mxcsr = uint32_t(Reg(UC_X86_REG_MXCSR));
  return s;
}

void ImageEngine::WriteNonVolatile(const NonVolatile &s) {
  const uint64_t gprs[8] = {s.rbx, s.rbp, s.rdi, s.rsi, s.r12, s.r13, s.r14, s.r15};
  for (int i = 0; i < 8; ++i) SetReg(kNonVolatileGprs[i], gprs[i]);
  for (int i = 0; i < 10; ++i) uc_reg_write(uc_, UC_X86_REG_XMM6 + i, s.xmm[i]);
  SetReg(UC_X86_REG_MXCSR, s.mxcsr);
}

// A service slot was reached: the call's arguments are in RCX, RDX, R8, R9 and above the
// caller's 32-byte shadow space; the result goes to RAX and the slot's `ret` returns.
void ImageEngine::Service(ServiceId id) {
  const sim::ServiceInfo &info = sim::Info(id);
  uint64_t args[sim::kMaxServiceArgs] = {};
  const uint64_t rsp = Reg(UC_X86_REG_RSP);
  for (int i = 0; i < info.Args && i < int(sim::kMaxServiceArgs); ++i)
    args[i] = i < 4 ? Reg(kArgRegs[i]) : *platform_->HostAs<uint64_t>(rsp + 0x28 + 8 * (i - 4));
  const uint64_t result = platform_->Dispatch(id, args);
  if (!fault_.empty()) {
    uc_emu_stop(uc_);
    return;
  }
  SetReg(UC_X86_REG_RAX, result);
}

// A call with the Microsoft x64 convention. At the top level the stack is the SMRAM
// stack area; a call made while the image runs (a service that calls back into the
// module, like the SMM core firing a notification) goes below the current stack, and the
// interrupted CPU state is saved and restored around it. Unicorn 2 allows uc_emu_start
// from inside a hook; the hook's own instruction then resumes with the restored state.
uint64_t ImageEngine::CallEfiapi(uint64_t function, const std::vector<uint64_t> &args) {
  if (!platform_) throw std::runtime_error("image engine: not attached to a platform");
  uc_context *saved = nullptr;
  uint64_t rsp = stack_top_;
  if (depth_ > 0) {
    Check(uc_context_alloc(uc_, &saved), "cannot save the CPU state");
    uc_context_save(uc_, saved);
    rsp = Reg(UC_X86_REG_RSP);
  } else {
    fault_.clear();
    last_access_at_ = instructions_;  // silence is counted within one call
  }

  const size_t stack_args = args.size() > 4 ? args.size() - 4 : 0;
  rsp &= ~uint64_t(15);
  rsp -= (32 + 8 * stack_args + 15) & ~uint64_t(15);
  for (size_t i = 0; i < 4; ++i) *platform_->HostAs<uint64_t>(rsp + 8 * i) = 0;  // shadow space
  for (size_t i = 0; i < stack_args; ++i) *platform_->HostAs<uint64_t>(rsp + 32 + 8 * i) = args[4 + i];
  rsp -= 8;
  *platform_->HostAs<uint64_t>(rsp) = sentinel_;
  for (size_t i = 0; i < 4; ++i) SetReg(kArgRegs[i], i < args.size() ? args[i] : 0);
  SetReg(UC_X86_REG_RSP, rsp);
  SetReg(UC_X86_REG_RAX, 0);

  // The caller's call pushed the sentinel onto the shadow stack too.
  const size_t shadow_depth = shadow_.size();
  if (shadow_on_) shadow_.push_back(sentinel_);
  ++depth_;
  const uc_err err = uc_emu_start(uc_, function, sentinel_, 0, 0);
  --depth_;
  const size_t shadow_end = shadow_.size();
  shadow_.resize(shadow_depth);
  const uint64_t result = Reg(UC_X86_REG_RAX);
  const uint64_t stop = Reg(UC_X86_REG_RIP);
  const uint64_t end_rsp = Reg(UC_X86_REG_RSP);
  if (saved) {
    uc_context_restore(uc_, saved);
    uc_context_free(saved);
  }
  if (fault_.empty() && err != UC_ERR_OK) {
    fault_ = std::string(uc_strerror(err)) + " at " + Where(stop) + ": " + InstructionAt(stop);
    fault_rip_ = stop;
  }
  if (fault_.empty() && (stop != sentinel_ || end_rsp != rsp + 8)) {
    fault_ = "the call of " + Where(function) + " did not return to its caller (stopped at " + Where(stop) + ", RSP " +
             sim::Hex(end_rsp) + " instead of " + sim::Hex(rsp + 8) + ")";
    fault_rip_ = stop;
  }
  if (fault_.empty() && shadow_end != shadow_depth) {
    fault_ = "the call of " + Where(function) + " left the shadow stack " + std::to_string(shadow_end) +
             " entries deep instead of " + std::to_string(shadow_depth);
    fault_rip_ = stop;
  }
  if (!fault_.empty()) {
    const std::string message = "emulated image " + path_ + ": " + fault_;
    const std::string where = Where(fault_rip_) + Callers();
    if (depth_ == 0) fault_.clear();
    throw RunError(message, where);
  }
  return result;
}

}  // namespace vantrel::runner
