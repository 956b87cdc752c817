// The image engine's shadow stack: the instructions that move it, decoded before they
// run. The emulator itself knows no shadow stack (rdsspq is a hint NOP to it), so the
// engine keeps the entries and checks every return against them.
#include <unicorn/unicorn.h>

#include "ImageEngine.h"

namespace vantrel::runner {

namespace {

constexpr int kGprs[16] = {UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RBX,
                           UC_X86_REG_RSP, UC_X86_REG_RBP, UC_X86_REG_RSI, UC_X86_REG_RDI,
                           UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
                           UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};

}  // namespace

uint64_t ImageEngine::ShadowStackPointer() const { return platform_->smram().base - 8 * shadow_.size(); }

void ImageEngine::ShadowStackReturn(uint64_t address) {
  uint64_t target = 0;
  uc_mem_read(uc_, Reg(UC_X86_REG_RSP), &target, sizeof(target));
  if (shadow_.empty() || shadow_.back() != target)
    return Fail("control-protection fault: the return at " + Where(address) + " goes to " + Where(target) +
                ", the shadow stack holds " + (shadow_.empty() ? std::string("nothing") : Where(shadow_.back())));
  shadow_.pop_back();
}

void ImageEngine::ShadowStackStep(uint64_t address, uint32_t size, const uint8_t *p, bool call) {
  if (call) {
    shadow_.push_back(address + size);
    return;
  }
  // rdsspq / incsspq: F3, REX.W (B extends the register), 0F, then 1E /1 or AE /5, mod 11.
  if (size == 5 && p[0] == 0xF3 && (p[1] & 0xF8) == 0x48 && p[2] == 0x0F) {
    const int reg = kGprs[(p[4] & 7) | ((p[1] & 1) << 3)];
    if (p[3] == 0x1E && (p[4] & 0xF8) == 0xC8) {
      SetReg(reg, ShadowStackPointer());  // the instruction itself then runs as a NOP
      return;
    }
    if (p[3] == 0xAE && (p[4] & 0xF8) == 0xE8) {
      const uint64_t entries = Reg(reg) & 0xFF;
      if (entries > shadow_.size())
        return Fail("incsspq at " + Where(address) + " pops " + std::to_string(entries) + " entries of " +
                    std::to_string(shadow_.size()));
      shadow_.resize(shadow_.size() - entries);
      SetReg(UC_X86_REG_RIP, address + size);
      return;
    }
  }
  // ret, ret imm16, and either with a REP or BND prefix.
  const uint8_t *op = size >= 2 && (p[0] == 0xF3 || p[0] == 0xF2) ? p + 1 : p;
  if ((op[0] == 0xC3 && op + 1 == p + size) || (op[0] == 0xC2 && op + 3 == p + size)) ShadowStackReturn(address);
}

}  // namespace vantrel::runner
