#include "HostModule.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <filesystem>

namespace vantrel::runner {

std::string HostModule::PathFor(const std::string &variant) {
  std::string name = variant.empty() ? "libvantrel-module.so" : "libvantrel-module-" + variant + ".so";
  return std::string(VANTREL_HOST_MODULE_DIR) + "/" + name;
}

HostModule::HostModule(const std::string &variant) {
  static std::atomic<unsigned> counter{0};
  const std::string source = PathFor(variant);
  const std::string copy = (std::filesystem::temp_directory_path() /
                            ("vantrel-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".so"))
                               .string();
  std::error_code ec;
  std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) throw std::runtime_error("cannot copy " + source + ": " + ec.message());
  handle_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  copy_ = copy;
  if (link_map *map = nullptr; handle_ && dlinfo(handle_, RTLD_DI_LINKMAP, &map) == 0 && map) base_ = map->l_addr;
  ReadFunctions(source);
  std::filesystem::remove(copy, ec);
  if (!handle_) throw std::runtime_error(std::string("cannot load host module: ") + dlerror());
}

HostModule::~HostModule() {
  if (handle_) dlclose(handle_);
}

void *HostModule::Symbol(const char *name) const {
  void *p = dlsym(handle_, name);
  if (!p) throw std::runtime_error(std::string("host module has no symbol ") + name);
  return p;
}

}  // namespace vantrel::runner

namespace vantrel::runner {

// The function symbols of the object's own symbol table (.symtab), which, unlike the
// dynamic one, also lists static functions. A stripped object leaves the list empty and
// Locate falls back to the exported symbols.
void HostModule::ReadFunctions(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto fits = [&](uint64_t offset, uint64_t size) { return offset <= file.size() && size <= file.size() - offset; };
  if (!fits(0, sizeof(Elf64_Ehdr))) return;
  Elf64_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || !fits(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr)))
    return;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  std::memcpy(sections.data(), file.data() + eh.e_shoff, sections.size() * sizeof(Elf64_Shdr));
  for (const Elf64_Shdr &sh : sections) {
    if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= sections.size() || sh.sh_entsize != sizeof(Elf64_Sym)) continue;
    const Elf64_Shdr &strings = sections[sh.sh_link];
    if (!fits(sh.sh_offset, sh.sh_size) || !fits(strings.sh_offset, strings.sh_size)) return;
    for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= sh.sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, file.data() + sh.sh_offset + at, sizeof sym);
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_size == 0 || sym.st_name >= strings.sh_size) continue;
      const char *name = file.data() + strings.sh_offset + sym.st_name;
      const size_t length = strnlen(name, strings.sh_size - sym.st_name);
      std::string text(name, length);
      int status = 0;
      if (char *plain = abi::__cxa_demangle(text.c_str(), nullptr, nullptr, &status)) {
        text = plain;
        std::free(plain);
      }
      functions_.push_back({sym.st_value, sym.st_size, text});
    }
  }
  std::sort(functions_.begin(), functions_.end(),
            [](const FunctionSymbol &a, const FunctionSymbol &b) { return a.start < b.start; });
}

std::string HostModule::Locate(const void *address) const {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname || copy_ != info.dli_fname) return "";
  char offset[24];
  const uint64_t at = uintptr_t(address) - base_;
  auto it = std::upper_bound(functions_.begin(), functions_.end(), at,
                             [](uint64_t v, const FunctionSymbol &f) { return v < f.start; });
  if (it != functions_.begin() && at - std::prev(it)->start < std::prev(it)->size) {
    snprintf(offset, sizeof(offset), "+0x%llX", (unsigned long long)(at - std::prev(it)->start));
    return std::prev(it)->name + offset;
  }
  if (!info.dli_sname) return "";
  snprintf(offset, sizeof(offset), "+0x%zX",
           size_t(static_cast<const char *>(address) - static_cast<const char *>(info.dli_saddr)));
  return info.dli_sname + std::string(offset);
}

}  // namespace vantrel::runner
