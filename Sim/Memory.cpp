// The board's memory: boot-services memory and SMRAM as host buffers, the translation
// between module addresses and host pointers, and the names the trace gives addresses.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "Platform.h"

namespace vantrel::sim {

void Platform::BuildRegions() {
  auto add = [&](const char *name, uint64_t guest_base, uint64_t size, bool smram) {
    Region r;
    r.name = name;
    r.size = size;
    r.smram = smram;
    // Zero pages from the kernel as they are first touched: a session uses a few of
    // the region's pages, and zero-filling all of them would cost more than its run.
    void *host =
        mmap(nullptr, size + kGuardSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (host == MAP_FAILED) throw std::bad_alloc();
    r.host = static_cast<uint8_t *>(host);
    if (mprotect(r.host + size, kGuardSize, PROT_NONE) != 0) {
      munmap(host, size + kGuardSize);
      throw std::bad_alloc();
    }
    r.base = runner_.IdentityMapped() ? reinterpret_cast<uint64_t>(r.host) : guest_base;
    regions_.push_back(r);
    return regions_.size() - 1;
  };
  boot_index_ = add("boot", layout::kBootBase, layout::kBootSize, false);
  smram_index_ = add("SMRAM", layout::kSmramBase, layout::kSmramSize, true);
}

void *Platform::Host(uint64_t address, uint64_t length) const {
  if (runner_.IdentityMapped()) return reinterpret_cast<void *>(address);
  for (const auto &r : regions_)
    if (address >= r.base && address - r.base <= r.size && length <= r.size - (address - r.base))
      return r.host + (address - r.base);
  throw std::out_of_range("module address " + Hex(address) + " (+" + std::to_string(length) +
                          ") is not simulated memory");
}

uint64_t Platform::ModuleAddress(const void *host) const {
  if (runner_.IdentityMapped()) return reinterpret_cast<uint64_t>(host);
  auto p = static_cast<const uint8_t *>(host);
  for (const auto &r : regions_)
    if (p >= r.host && p < r.host + r.size) return r.base + uint64_t(p - r.host);
  throw std::out_of_range("host pointer is not simulated memory");
}

bool Platform::InSmram(uint64_t address, uint64_t length) const {
  const Region &r = smram();
  return address >= r.base && address - r.base < r.size && length <= r.size - (address - r.base);
}

std::string Platform::Describe(uint64_t address) const {
  if (address == 0) return "NULL";
  for (const auto &r : regions_)
    if (address >= r.base && address - r.base < r.size) {
      uint64_t off = address - r.base;
      // The image and its stack are the module's own memory; in the host build that
      // memory lies outside every region, so both engines describe it the same way.
      if (r.smram && off < layout::kCoreOffset) return "module";
      return r.name + "+" + Hex(off);
    }
  return "module";
}

uint64_t Platform::AllocBoot(uint64_t size, uint64_t align) {
  const uint64_t address = firmware_.Boot.Allocate(size, align);
  if (address == 0) throw std::length_error("boot memory exhausted");
  return address;
}

uint64_t Platform::AllocSmmCore(uint64_t size, uint64_t align) {
  const uint64_t address = firmware_.Smm.AllocateCore(size, align);
  if (address == 0) throw std::length_error("SMM core memory exhausted");
  return address;
}

uint64_t Platform::ServiceAddress(ServiceId id) {
  uint64_t page =
      Info(id).Smram() ? smram().base + layout::kSmmServicePageOffset : boot().base + layout::kBootServicePageOffset;
  return runner_.ServiceAddress(id, page);
}

}  // namespace vantrel::sim
