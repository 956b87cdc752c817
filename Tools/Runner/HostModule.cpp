/*
 * Loads copies of a shared library so that a session starts with its globals in their initial
 * state, and turns addresses inside it back into function names. A fresh copy is written to a
 * private file and loaded from there. A reused one is loaded once from its own path; Snapshot
 * saves its writable memory, and Reused has Restore write that back before handing the copy out
 * again. Both kinds share the file bytes and function list that SourceOf caches by path. Edge
 * counting has to be switched on before a reused copy is first loaded, because its constructor
 * reads the switch.
 */
#include "HostModule.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>

#include "Host/InputFile.h"

namespace vantrel::runner {

struct HostModule::Source {
  std::vector<uint8_t> bytes;
  std::vector<FunctionSymbol> functions;  // by start
  struct stat identity {};
};

namespace {

// Device and inode tell a replaced file; size and modification time, down to the nanosecond, tell
// one rewritten in place.
bool SameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The function symbols of the object's own symbol table (.symtab), which, unlike the
// dynamic one, also lists static functions. A stripped object leaves the list empty and
// Locate falls back to the exported symbols.
std::vector<HostModule::FunctionSymbol> ReadFunctions(const std::vector<uint8_t> &file) {
  std::vector<HostModule::FunctionSymbol> functions;
  // Written as a subtraction so that a huge offset or size cannot wrap around: in a file of 100
  // bytes, offset 90 with size 20 fails because 20 is more than the 10 left.
  auto fits = [&](uint64_t offset, uint64_t size) { return offset <= file.size() && size <= file.size() - offset; };
  if (!fits(0, sizeof(Elf64_Ehdr))) return functions;
  Elf64_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || !fits(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr)))
    return functions;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  std::memcpy(sections.data(), file.data() + eh.e_shoff, sections.size() * sizeof(Elf64_Shdr));
  for (const Elf64_Shdr &sh : sections) {
    // For a symbol table, sh_link is the index of the section that holds its names. The entry size
    // must match because the loop below steps by sizeof(Elf64_Sym).
    if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= sections.size() || sh.sh_entsize != sizeof(Elf64_Sym)) continue;
    const Elf64_Shdr &strings = sections[sh.sh_link];
    if (!fits(sh.sh_offset, sh.sh_size) || !fits(strings.sh_offset, strings.sh_size)) break;
    for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= sh.sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, file.data() + sh.sh_offset + at, sizeof sym);
      // A symbol of size 0 could never contain an address in Locate. The check on st_name also
      // keeps the length passed to strnlen below from wrapping.
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_size == 0 || sym.st_name >= strings.sh_size) continue;
      const char *name = reinterpret_cast<const char *>(file.data() + strings.sh_offset + sym.st_name);
      std::string text(name, strnlen(name, strings.sh_size - sym.st_name));
      int status = 0;
      // Null for a name that is not a mangled C++ one, such as a plain C function; the name then
      // stays as it is. The result is malloc'd, hence the free.
      if (char *plain = abi::__cxa_demangle(text.c_str(), nullptr, nullptr, &status)) {
        text = plain;
        std::free(plain);
      }
      functions.push_back({sym.st_value, sym.st_size, text});
    }
  }
  // Locate searches this list with upper_bound, which needs it in order of start.
  std::sort(functions.begin(), functions.end(),
            [](const HostModule::FunctionSymbol &a, const HostModule::FunctionSymbol &b) { return a.start < b.start; });
  return functions;
}

// Sessions come by the hundred in a test run, all on the same few builds: each is read
// once, and again only when it changed on disk.
std::shared_ptr<const HostModule::Source> SourceOf(const std::string &path) {
  static std::map<std::string, std::shared_ptr<const HostModule::Source>> sources;
  struct stat now {};
  if (stat(path.c_str(), &now) != 0)
    throw std::runtime_error("cannot read the host build " + path + ": " + std::strerror(errno));
  // This adds an empty entry for a new path. If reading throws, the entry stays empty and the next
  // call tries again. Modules hold their own reference, so replacing an entry leaves their source
  // alive.
  auto &known = sources[path];
  if (!known || !SameFile(known->identity, now)) {
    auto source = std::make_shared<HostModule::Source>();
    source->bytes = host::ReadInputFile(path, 256ull << 20, "a host build");
    source->functions = ReadFunctions(source->bytes);
    // The identity dates from before the read: if the file was replaced in between, the next call
    // sees a difference and reads it again.
    source->identity = now;
    known = std::move(source);
  }
  return known;
}

// A new file nobody else can name or replace: an anonymous memory file, or where there
// is none an exclusive temporary one, removed at once. Either stays open while the copy
// is loaded, so its /proc/self/fd name is this copy's alone.
int PrivateFile() {
  int fd = memfd_create("vantrel-module", MFD_CLOEXEC);
  // Only a kernel without memfd_create leads to the temporary file; after another error the caller
  // gets the negative result and reports errno.
  if (fd >= 0 || errno != ENOSYS) return fd;
  std::string name = (std::filesystem::temp_directory_path() / "vantrel-module-XXXXXX").string();
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

bool WriteAll(int fd, const std::vector<uint8_t> &bytes) {
  // A write may take only part of the bytes, so the loop goes on from what is done. A result of 0
  // counts as failure, which keeps the loop from spinning.
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Copies between the module's globals and a snapshot. The sanitizers' red zones between
// those globals are part of the copy; they are not read through an instrumented access.
__attribute__((no_sanitize_address)) void CopyBytes(uint8_t *to, const uint8_t *from, size_t size) {
  // Volatile keeps the compiler from turning the loop into a memcpy call, which a sanitizer would
  // intercept and check against the red zones.
  volatile uint8_t *d = to;
  const volatile uint8_t *s = from;
  for (size_t i = 0; i < size; ++i) d[i] = s[i];
}

bool reuse_copies = false;
bool count_edges = false;

// The section of a build with sanitizer coverage that holds its per-edge counters.
std::pair<uint64_t, uint64_t> CounterSection(const std::vector<uint8_t> &file) {
  auto fits = [&](uint64_t offset, uint64_t size) { return offset <= file.size() && size <= file.size() - offset; };
  Elf64_Ehdr eh;
  if (!fits(0, sizeof eh)) return {0, 0};
  std::memcpy(&eh, file.data(), sizeof eh);
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || !fits(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr)) ||
      eh.e_shstrndx >= eh.e_shnum)
    return {0, 0};
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  std::memcpy(sections.data(), file.data() + eh.e_shoff, sections.size() * sizeof(Elf64_Shdr));
  const Elf64_Shdr &names = sections[eh.e_shstrndx];
  static const char kName[] = "__sancov_cntrs";
  // The comparison includes the terminating zero, so a section whose name merely begins with kName
  // does not match. The address returned is the one in the file, to which the caller adds base_.
  for (const Elf64_Shdr &sh : sections)
    if (sh.sh_name < names.sh_size && fits(names.sh_offset + sh.sh_name, sizeof kName) &&
        std::memcmp(file.data() + names.sh_offset + sh.sh_name, kName, sizeof kName) == 0)
      return {sh.sh_addr, sh.sh_size};
  return {0, 0};
}

}  // namespace

std::string HostModule::PathFor(const std::string &variant) {
  std::string name = variant.empty() ? "libvantrel-module.so" : "libvantrel-module-" + variant + ".so";
  return std::string(VANTREL_HOST_MODULE_DIR) + "/" + name;
}

HostModule::HostModule(const std::string &variant) {
  const std::string source = PathFor(variant);
  source_ = SourceOf(source);
  fd_ = PrivateFile();
  if (fd_ < 0 || !WriteAll(fd_, source_->bytes)) {
    // Taken before close, which may change errno. The file is closed here because the destructor
    // does not run when the constructor throws; Load does the same.
    const std::string reason = std::strerror(errno);
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot copy " + source + ": " + reason);
  }
  Load("/proc/self/fd/" + std::to_string(fd_));
}

HostModule::HostModule(const std::string &variant, Reuse) {
  const std::string path = PathFor(variant);
  source_ = SourceOf(path);
  Load(path);
  // Taken right after loading, so it holds the globals as the library's own initializers left
  // them, before a session has changed them.
  Snapshot();
  if (count_edges) {
    const auto [address, size] = CounterSection(source_->bytes);
    counters_ = size ? reinterpret_cast<uint8_t *>(base_ + address) : nullptr;
    counter_count_ = size;
    reached_.assign(size, false);
  }
}

void HostModule::Load(const std::string &path) {
  // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a session.
  // RTLD_LOCAL keeps this copy's symbols from being used to bind those of another.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const std::string reason = dlerror();
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot load host module: " + reason);
  }
  // The loader reports the object under this name; Snapshot and Locate compare against it to
  // recognise their own copy.
  copy_ = path;
  if (link_map *map = nullptr; dlinfo(handle_, RTLD_DI_LINKMAP, &map) == 0 && map) base_ = map->l_addr;
}

HostModule::~HostModule() {
  // Unloaded before the descriptor is closed: once its number is free, another copy could get the
  // same /proc/self/fd name while this one was still loaded.
  if (handle_) dlclose(handle_);
  if (fd_ >= 0) close(fd_);
}

// The writable parts of the loaded object: its writable segments less what the loader
// made read-only after relocation.
void HostModule::Snapshot() {
  struct Found {
    const HostModule *self;
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
  } found{this, {}};
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        auto &f = *static_cast<Found *>(data);
        // Returning 0 moves on to the next loaded object; the 1 at the end stops the walk.
        if (info->dlpi_addr != f.self->base_ || !info->dlpi_name || f.self->copy_ != info->dlpi_name) return 0;
        const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
        uintptr_t relro_start = 0, relro_end = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_GNU_RELRO) {
            // Protection works on whole pages, so both ends are rounded down; a partial last page
            // stays writable and belongs in the snapshot.
            relro_start = (info->dlpi_addr + info->dlpi_phdr[i].p_vaddr) & ~(page - 1);
            relro_end = (info->dlpi_addr + info->dlpi_phdr[i].p_vaddr + info->dlpi_phdr[i].p_memsz) & ~(page - 1);
          }
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr) &ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_W)) continue;
          // p_memsz rather than the size in the file, so that zero-initialized globals are covered
          // too.
          uintptr_t start = info->dlpi_addr + ph.p_vaddr, end = start + ph.p_memsz;
          // Cuts the read-only part out, since Restore would fault writing there. With a segment
          // from 0x3D90 to 0x4290 and a read-only part from 0x3000 to 0x4000, only 0x4000 to
          // 0x4290 is kept.
          if (start < relro_end && end > relro_start) {
            if (start < relro_start) f.ranges.push_back({start, relro_start});
            start = std::max(start, relro_end);
          }
          if (start < end) f.ranges.push_back({start, end});
        }
        return 1;
      },
      &found);
  // With nothing saved, Restore would do nothing and one session's globals would leak into the
  // next.
  if (found.ranges.empty()) throw std::runtime_error("host module " + copy_ + ": no writable segment found");
  for (const auto &[start, end] : found.ranges) {
    Segment s{reinterpret_cast<uint8_t *>(start), std::vector<uint8_t>(end - start)};
    CopyBytes(s.bytes.data(), s.start, s.bytes.size());
    writable_.push_back(std::move(s));
  }
}

// Only the object's own writable memory goes back; heap blocks the module allocated are not
// undone. Sanitizer edge counters lie in that memory and are reset as well.
void HostModule::Restore() const {
  for (const Segment &s : writable_) CopyBytes(s.start, s.bytes.data(), s.bytes.size());
}

void HostModule::ReuseCopies(bool reuse) { reuse_copies = reuse; }
bool HostModule::ReusesCopies() { return reuse_copies; }

std::map<std::string, std::unique_ptr<HostModule>> &HostModule::Loaded() {
  static auto *loaded = new std::map<std::string, std::unique_ptr<HostModule>>;  // kept to the very end
  return *loaded;
}

std::shared_ptr<HostModule> HostModule::Reused(const std::string &variant) {
  auto &loaded = Loaded();
  static std::set<std::string> in_use;
  // There is one loaded copy per variant, and so one set of globals; a second user would have them
  // restored under the first.
  if (!in_use.insert(variant).second)
    throw std::runtime_error("the reused host module \"" + variant + "\" is in use by another session");
  auto &module = loaded[variant];
  try {
    if (!module)
      module.reset(new HostModule(variant, Reuse{}));
    else
      module->Restore();
  } catch (...) {
    // Without this, a failed load or restore would leave the variant marked as in use for good.
    in_use.erase(variant);
    throw;
  }
  // The map keeps ownership, so the deleter unloads nothing. It merges the edge counters before
  // the next Restore wipes them, then frees the variant. If one session leaves counters 0, 3, 0, 1
  // and the next 1, 0, 0, 0, three of the four edges are marked reached.
  return std::shared_ptr<HostModule>(module.get(), [variant](HostModule *m) {
    for (size_t i = 0; i < m->counter_count_; ++i)
      if (m->counters_[i]) m->reached_[i] = true;
    in_use.erase(variant);
  });
}

void HostModule::CountReusedEdges() {
  if (count_edges || !std::getenv("VANTREL_FUZZ_MODULE_EDGES")) return;
  count_edges = true;
  // Registered once, since a second call returns above. The report covers sessions that have given
  // their copy back; counters of one still held at exit are not merged yet.
  std::atexit([] {
    size_t reached = 0, all = 0;
    std::string builds;
    for (const auto &[variant, module] : Loaded()) {
      size_t n = 0;
      for (bool r : module->reached_) n += r;
      reached += n;
      all += module->counter_count_;
      builds += std::string(builds.empty() ? "" : ", ") + (variant.empty() ? "default" : variant) + " " +
                std::to_string(n) + "/" + std::to_string(module->counter_count_);
    }
    fprintf(stderr, "module edges: %zu of %zu (%s)\n", reached, all, builds.c_str());
  });
}

void *HostModule::Symbol(const char *name) const {
  void *p = dlsym(handle_, name);
  if (!p) throw std::runtime_error(std::string("host module has no symbol ") + name);
  return p;
}

std::string HostModule::Locate(const void *address) const {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname || copy_ != info.dli_fname) return "";
  char offset[24];
  const uint64_t at = uintptr_t(address) - base_;
  const auto &functions = source_->functions;
  // Finds the first function that starts after the address, so the one before it is the candidate.
  // The size check then rejects gaps: with a function at 0x1000 of size 0x40, 0x1010 gives its
  // name with +0x10, while 0x1050 falls through to the exported symbols.
  auto it = std::upper_bound(functions.begin(), functions.end(), at,
                             [](uint64_t v, const FunctionSymbol &f) { return v < f.start; });
  if (it != functions.begin() && at - std::prev(it)->start < std::prev(it)->size) {
    snprintf(offset, sizeof(offset), "+0x%llX", (unsigned long long)(at - std::prev(it)->start));
    return std::prev(it)->name + offset;
  }
  if (!info.dli_sname) return "";
  snprintf(offset, sizeof(offset), "+0x%zX",
           size_t(static_cast<const char *>(address) - static_cast<const char *>(info.dli_saddr)));
  return info.dli_sname + std::string(offset);
}

}  // namespace vantrel::runner
