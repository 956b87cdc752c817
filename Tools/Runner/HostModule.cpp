#include "HostModule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

namespace vantrel {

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

}  // namespace vantrel

namespace vantrel {

std::string HostModule::Locate(const void *address) const {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname || copy_ != info.dli_fname || !info.dli_sname) return "";
  char offset[24];
  snprintf(offset, sizeof(offset), "+0x%zX", size_t(static_cast<const char *>(address) - static_cast<const char *>(info.dli_saddr)));
  return info.dli_sname + std::string(offset);
}

}  // namespace vantrel
