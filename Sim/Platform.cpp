#include "Platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "Guids.h"
#include "StatusNames.h"

namespace vantrel::sim {

namespace {

std::map<std::string, PartFactory> &Registry() {
  static std::map<std::string, PartFactory> registry;
  return registry;
}

constexpr size_t kConfigCapacity = 16;

const EFI_GUID kSmmBase2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
const EFI_GUID kSmmAccess2Guid = EFI_SMM_ACCESS2_PROTOCOL_GUID;
const EFI_GUID kEndOfDxeGuid = EFI_SMM_END_OF_DXE_PROTOCOL_GUID;

struct KnownGuid {
  EFI_GUID guid;
  const char *name;
};
const KnownGuid kKnownGuids[] = {
    {XELOR_SMM4V0_READY_PROTOCOL_GUID, "gXelorSmm4v0ReadyProtocolGuid"},
    {SMM_DEBUG_MESSAGE_PROTOCOL_GUID, "gSmmDebugMessageProtocolGuid"},
    {EFI_HOB_LIST_GUID, "gEfiHobListGuid"},
    {EFI_SMM_END_OF_DXE_PROTOCOL_GUID, "gEfiSmmEndOfDxeProtocolGuid"},
    {EFI_SMM_BASE2_PROTOCOL_GUID, "gEfiSmmBase2ProtocolGuid"},
    {EFI_SMM_ACCESS2_PROTOCOL_GUID, "gEfiSmmAccess2ProtocolGuid"},
    {PERFORMANCE_COUNTER_FREQUENCY_HOB_GUID, "gPerformanceCounterFrequencyHobGuid"},
};

}  // namespace

PartRegistrar::PartRegistrar(const char *name, PartFactory factory) { Registry()[name] = std::move(factory); }

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

std::string GuidText(const EFI_GUID &g) {
  char buf[48];
  snprintf(buf, sizeof(buf), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
           g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::string StatusName(uint64_t status) {
  if (const char *name = StatusNameOf(status)) return name;
  char buf[24];
  snprintf(buf, sizeof(buf), "%08X", unsigned(status & 0xFFFFFFFFu));
  return buf;
}

Platform::Platform(const Scenario &scenario, Backend &backend) : scenario_(scenario), backend_(backend) {
  machine_.tsc_hz = scenario.tsc_hz;
  machine_.SetInitialInterruptFlag(scenario.interrupts_enabled);
  machine_.SetCet(scenario.cet);
  handlers_.resize(kServiceCount);
  BuildRegions();
  InstallDefaultHandlers();
  BuildBootTables();
  BuildSmmCore();
  for (auto &[name, factory] : Registry())
    if (auto part = factory(*this, scenario_)) parts_[name] = std::move(part);
}

Platform::~Platform() {
  parts_.clear();
  for (auto &r : regions_) std::free(r.host);
}

void Platform::BuildRegions() {
  auto add = [&](const char *name, uint64_t guest_base, uint64_t size, bool smram) {
    Region r;
    r.name = name;
    r.size = size;
    r.smram = smram;
    r.host = static_cast<uint8_t *>(std::aligned_alloc(4096, size));
    if (!r.host) throw std::bad_alloc();
    std::memset(r.host, 0, size);
    r.base = backend_.IdentityMapped() ? reinterpret_cast<uint64_t>(r.host) : guest_base;
    regions_.push_back(r);
    return regions_.size() - 1;
  };
  boot_index_ = add("boot", layout::kBootBase, layout::kBootSize, false);
  smram_index_ = add("SMRAM", layout::kSmramBase, layout::kSmramSize, true);
  boot_next_ = 0;
  core_next_ = layout::kCoreOffset;
  pool_next_ = layout::kPoolOffset;
}

void *Platform::Host(uint64_t address, uint64_t length) const {
  if (backend_.IdentityMapped()) return reinterpret_cast<void *>(address);
  for (const auto &r : regions_)
    if (address >= r.base && address - r.base <= r.size && length <= r.size - (address - r.base))
      return r.host + (address - r.base);
  throw std::out_of_range("module address " + Hex(address) + " (+" + std::to_string(length) +
                          ") is not simulated memory");
}

uint64_t Platform::ModuleAddress(const void *host) const {
  if (backend_.IdentityMapped()) return reinterpret_cast<uint64_t>(host);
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

// Bump allocation inside a region: the offset of `size` aligned bytes below `limit`,
// or false (and `next` unchanged) when they do not fit.
static bool Bump(uint64_t &next, uint64_t limit, uint64_t size, uint64_t align, uint64_t &offset) {
  const uint64_t aligned = (next + align - 1) & ~(align - 1);
  if (aligned + size > limit) return false;
  offset = aligned;
  next = aligned + size;
  return true;
}

uint64_t Platform::AllocBoot(uint64_t size, uint64_t align) {
  uint64_t offset;
  if (!Bump(boot_next_, layout::kBootServicePageOffset, size, align, offset))
    throw std::length_error("boot memory exhausted");
  return boot().base + offset;
}

uint64_t Platform::AllocSmmCore(uint64_t size, uint64_t align) {
  uint64_t offset;
  if (!Bump(core_next_, layout::kSmmServicePageOffset, size, align, offset))
    throw std::length_error("SMM core memory exhausted");
  return smram().base + offset;
}

uint64_t Platform::ServiceAddress(ServiceId id) {
  uint64_t page = Info(id).smram ? smram().base + layout::kSmmServicePageOffset
                                 : boot().base + layout::kBootServicePageOffset;
  return backend_.ServiceAddress(id, page);
}

std::string Platform::GuidName(const EFI_GUID &guid) const {
  for (const auto &k : kKnownGuids)
    if (SameGuid(k.guid, guid)) return k.name;
  return GuidText(guid);
}


// ---- tables ----

template <typename Fn>
static void SetSlot(Fn &slot, uint64_t address) {
  slot = reinterpret_cast<Fn>(address);
}

void Platform::BuildBootTables() {
  image_handle_ = AllocBoot(16);
  system_table_ = AllocBoot(sizeof(EFI_SYSTEM_TABLE));
  uint64_t bs = AllocBoot(sizeof(EFI_BOOT_SERVICES));
  uint64_t rt = AllocBoot(sizeof(EFI_RUNTIME_SERVICES));
  uefi_config_ = AllocBoot(sizeof(EFI_CONFIGURATION_TABLE) * kConfigCapacity);

  auto *b = HostAs<EFI_BOOT_SERVICES>(bs);
  b->Hdr = {EFI_BOOT_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_BOOT_SERVICES), 0, 0};
  // Every slot, the reserved one aside, leads to a service; unknown ones record an
  // unexpected call.
  auto *slots = reinterpret_cast<uint64_t *>(reinterpret_cast<uint8_t *>(b) + sizeof(EFI_TABLE_HEADER));
  for (int i = 0; i < EFI_BOOT_SERVICES_SLOT_COUNT; ++i)
    slots[i] = ServiceId(i) == ServiceId::BsReserved ? 0 : ServiceAddress(ServiceId(int(ServiceId::BsRaiseTPL) + i));

  auto *r = HostAs<EFI_RUNTIME_SERVICES>(rt);
  r->Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  for (int i = 0; i < 14; ++i) SetSlot(r->Services[i], ServiceAddress(ServiceId(int(ServiceId::RtGetTime) + i)));

  auto *st = HostAs<EFI_SYSTEM_TABLE>(system_table_);
  st->Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, 0x00020046, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  st->BootServices = reinterpret_cast<EFI_BOOT_SERVICES *>(bs);
  st->RuntimeServices = reinterpret_cast<EFI_RUNTIME_SERVICES *>(rt);
  st->ConfigurationTable = reinterpret_cast<EFI_CONFIGURATION_TABLE *>(uefi_config_);
  st->NumberOfTableEntries = 0;

  smm_base2_ = AllocBoot(sizeof(EFI_SMM_BASE2_PROTOCOL));
  auto *base2 = HostAs<EFI_SMM_BASE2_PROTOCOL>(smm_base2_);
  SetSlot(base2->InSmm, ServiceAddress(ServiceId::SmmBase2InSmm));
  SetSlot(base2->GetSmstLocation, ServiceAddress(ServiceId::SmmBase2GetSmstLocation));

  smm_access2_ = AllocBoot(sizeof(EFI_SMM_ACCESS2_PROTOCOL));
  auto *access2 = HostAs<EFI_SMM_ACCESS2_PROTOCOL>(smm_access2_);
  SetSlot(access2->Open, ServiceAddress(ServiceId::SmmAccess2Open));
  SetSlot(access2->Close, ServiceAddress(ServiceId::SmmAccess2Close));
  SetSlot(access2->Lock, ServiceAddress(ServiceId::SmmAccess2Lock));
  SetSlot(access2->GetCapabilities, ServiceAddress(ServiceId::SmmAccess2GetCapabilities));
}

void Platform::BuildSmmCore() {
  smst_ = AllocSmmCore(sizeof(EFI_SMM_SYSTEM_TABLE2));
  smm_config_ = AllocSmmCore(sizeof(EFI_CONFIGURATION_TABLE) * kConfigCapacity);
  auto *s = HostAs<EFI_SMM_SYSTEM_TABLE2>(smst_);
  s->Hdr = {SMM_SMST_SIGNATURE, 0x00010046, sizeof(EFI_SMM_SYSTEM_TABLE2), 0, 0};
  SetSlot(s->SmmInstallConfigurationTable, ServiceAddress(ServiceId::SmmInstallConfigurationTable));
  SetSlot(s->SmmIo.Mem.Read, ServiceAddress(ServiceId::SmmIoMemRead));
  SetSlot(s->SmmIo.Mem.Write, ServiceAddress(ServiceId::SmmIoMemWrite));
  SetSlot(s->SmmIo.Io.Read, ServiceAddress(ServiceId::SmmIoIoRead));
  SetSlot(s->SmmIo.Io.Write, ServiceAddress(ServiceId::SmmIoIoWrite));
  SetSlot(s->SmmAllocatePool, ServiceAddress(ServiceId::SmmAllocatePool));
  SetSlot(s->SmmFreePool, ServiceAddress(ServiceId::SmmFreePool));
  SetSlot(s->SmmAllocatePages, ServiceAddress(ServiceId::SmmAllocatePages));
  SetSlot(s->SmmFreePages, ServiceAddress(ServiceId::SmmFreePages));
  SetSlot(s->SmmStartupThisAp, ServiceAddress(ServiceId::SmmStartupThisAp));
  s->CurrentlyExecutingCpu = 0;
  s->NumberOfCpus = 1;
  s->NumberOfTableEntries = 0;
  s->SmmConfigurationTable = reinterpret_cast<EFI_CONFIGURATION_TABLE *>(smm_config_);
  SetSlot(s->SmmInstallProtocolInterface, ServiceAddress(ServiceId::SmmInstallProtocolInterface));
  SetSlot(s->SmmUninstallProtocolInterface, ServiceAddress(ServiceId::SmmUninstallProtocolInterface));
  SetSlot(s->SmmHandleProtocol, ServiceAddress(ServiceId::SmmHandleProtocol));
  SetSlot(s->SmmRegisterProtocolNotify, ServiceAddress(ServiceId::SmmRegisterProtocolNotify));
  SetSlot(s->SmmLocateHandle, ServiceAddress(ServiceId::SmmLocateHandle));
  SetSlot(s->SmmLocateProtocol, ServiceAddress(ServiceId::SmmLocateProtocol));
  SetSlot(s->SmiManage, ServiceAddress(ServiceId::SmiManage));
  SetSlot(s->SmiHandlerRegister, ServiceAddress(ServiceId::SmiHandlerRegister));
  SetSlot(s->SmiHandlerUnRegister, ServiceAddress(ServiceId::SmiHandlerUnRegister));
}

static void WriteConfig(Platform &p, uint64_t array, const std::vector<std::pair<EFI_GUID, uint64_t>> &entries,
                        UINTN &count) {
  if (entries.size() > kConfigCapacity) throw std::length_error("too many configuration table entries");
  auto *t = p.HostAs<EFI_CONFIGURATION_TABLE>(array);
  for (size_t i = 0; i < entries.size(); ++i) {
    t[i].VendorGuid = entries[i].first;
    t[i].VendorTable = reinterpret_cast<VOID *>(entries[i].second);
  }
  count = entries.size();
}

void Platform::SetUefiConfigurationTable(const std::vector<std::pair<EFI_GUID, uint64_t>> &entries) {
  WriteConfig(*this, uefi_config_, entries, HostSystemTable()->NumberOfTableEntries);
}

void Platform::SetSmmConfigurationTable(const std::vector<std::pair<EFI_GUID, uint64_t>> &entries) {
  WriteConfig(*this, smm_config_, entries, HostSmst()->NumberOfTableEntries);
}

// ---- services ----

// The argument through which a service hands back its result (-1: none), for the
// services the module calls.
static int OutArgument(ServiceId id) {
  switch (id) {
    case ServiceId::BsLocateProtocol: return 2;
    case ServiceId::SmmBase2GetSmstLocation: return 1;
    case ServiceId::SmmAccess2GetCapabilities: return 1;  // the size
    case ServiceId::SmmAllocatePool: return 2;
    case ServiceId::SmmLocateProtocol: return 2;
    case ServiceId::SmmRegisterProtocolNotify: return 2;
    case ServiceId::SmmInstallProtocolInterface: return 0;  // the handle
    default: return -1;
  }
}

uint64_t Platform::Dispatch(ServiceId id, const uint64_t *args) {
  const ServiceInfo &info = Info(id);
  if (id <= ServiceId::BsCreateEventEx) ++boot_service_calls_;
  const std::string numbered = std::string(info.name) + "#" + std::to_string(++calls_[size_t(id)]);
  auto fault = scenario_.faults.find(numbered);
  if (fault == scenario_.faults.end()) fault = scenario_.faults.find(info.name);
  if (fault != scenario_.faults.end()) {
    std::string text = std::string(info.name) + " -> " + StatusName(fault->second) + " (injected)";
    auto output = scenario_.fault_outputs.find(fault->first);
    const int out = OutArgument(id);
    if (output != scenario_.fault_outputs.end() && out >= 0 && args[out] != 0) {
      *HostAs<uint64_t>(args[out]) = output->second;
      const uint64_t v = output->second;
      text += ", out " + (v == 0 ? std::string("NULL")
                                 : id == ServiceId::SmmAccess2GetCapabilities ? "size " + std::to_string(v) : Describe(v));
    }
    machine_.Record(TraceKind::Call, text);
    return fault->second;
  }
  if (!handlers_[size_t(id)]) {
    ++unexpected_calls_;
    machine_.Record(TraceKind::Call, std::string(info.name) + ": unexpected call");
    return EFI_UNSUPPORTED;
  }
  std::string text;
  uint64_t result = handlers_[size_t(id)](args, text);
  machine_.Record(TraceKind::Call, std::string(info.name) + text);
  return result;
}

const ProtocolEntry *Platform::FindSmmProtocol(const EFI_GUID &guid) const {
  for (const auto &e : smm_db_)
    if (SameGuid(e.guid, guid)) return &e;
  return nullptr;
}

// A service called with arguments no firmware would accept refuses them, as firmware does.
static uint64_t BadArguments(std::string &text) {
  text = "(bad arguments) -> Invalid Parameter";
  return EFI_INVALID_PARAMETER;
}

void Platform::InstallDefaultHandlers() {
  SetHandler(ServiceId::BsLocateProtocol, [this](const uint64_t *a, std::string &t) -> uint64_t {
    const EFI_GUID &g = *HostAs<EFI_GUID>(a[0]);
    uint64_t found = SameGuid(g, kSmmBase2Guid) ? smm_base2_ : SameGuid(g, kSmmAccess2Guid) ? smm_access2_ : 0;
    if (a[2]) *HostAs<uint64_t>(a[2]) = found;
    uint64_t status = a[2] == 0 ? EFI_INVALID_PARAMETER : found ? EFI_SUCCESS : EFI_NOT_FOUND;
    t = "(" + GuidName(g) + ") -> " + StatusName(status);
    return status;
  });
  SetHandler(ServiceId::BsFreePool, [this](const uint64_t *a, std::string &t) -> uint64_t {
    t = "(" + Describe(a[0]) + ") -> Success";
    return EFI_SUCCESS;
  });
  SetHandler(ServiceId::SmmBase2GetSmstLocation, [this](const uint64_t *a, std::string &t) -> uint64_t {
    if (a[0] != smm_base2_ || a[1] == 0) {
      return BadArguments(t);
    }
    *HostAs<uint64_t>(a[1]) = smst_;
    t = "() -> Success, " + Describe(smst_);
    return EFI_SUCCESS;
  });
  SetHandler(ServiceId::SmmAccess2GetCapabilities, [this](const uint64_t *a, std::string &t) -> uint64_t {
    if (a[0] != smm_access2_ || a[1] == 0) {
      return BadArguments(t);
    }
    const int n = std::max(1, scenario_.smram_ranges);
    const uint64_t needed = uint64_t(n) * sizeof(EFI_SMRAM_DESCRIPTOR);
    uint64_t &size = *HostAs<uint64_t>(a[1]);
    const uint64_t given = size;
    if (given < needed) {
      size = needed;
      t = "(size " + std::to_string(given) + ") -> Buffer Too Small, size " + std::to_string(needed);
      return EFI_BUFFER_TOO_SMALL;
    }
    auto *d = static_cast<EFI_SMRAM_DESCRIPTOR *>(Host(a[2], needed));
    const uint64_t part = smram().size / uint64_t(n);
    for (int i = 0; i < n; ++i) {
      d[i].PhysicalStart = d[i].CpuStart = smram().base + uint64_t(i) * part;
      d[i].PhysicalSize = part;
      d[i].RegionState = 0x2 | 0x8 | 0x10;  // closed, cacheable, allocated
    }
    size = needed;
    t = "(size " + std::to_string(given) + ", " + Describe(a[2]) + ") -> Success, " + std::to_string(n) + " range(s)";
    return EFI_SUCCESS;
  });
  SetHandler(ServiceId::SmmAllocatePool, [this](const uint64_t *a, std::string &t) -> uint64_t {
    const uint64_t size = a[1];
    uint64_t offset;
    if (a[2] == 0 || !Bump(pool_next_, layout::kPoolOffset + layout::kPoolSize, size, 16, offset)) {
      t = "(" + std::to_string(size) + ") -> Out of Resources";
      return EFI_OUT_OF_RESOURCES;
    }
    const uint64_t address = smram().base + offset;
    pool_[address] = size;
    *HostAs<uint64_t>(a[2]) = address;
    t = "(type " + std::to_string(uint32_t(a[0])) + ", " + std::to_string(size) + ") -> Success, " + Describe(address);
    return EFI_SUCCESS;
  });
  SetHandler(ServiceId::SmmFreePool, [this](const uint64_t *a, std::string &t) -> uint64_t {
    auto it = pool_.find(a[0]);
    if (it == pool_.end()) {
      t = "(" + Describe(a[0]) + ") -> Invalid Parameter";
      return EFI_INVALID_PARAMETER;
    }
    pool_.erase(it);
    t = "(" + Describe(a[0]) + ") -> Success";
    return EFI_SUCCESS;
  });
  SetHandler(ServiceId::SmmInstallProtocolInterface, [this](const uint64_t *a, std::string &t) -> uint64_t {
    if (a[0] == 0 || a[1] == 0 || uint32_t(a[2]) != EFI_NATIVE_INTERFACE) {
      return BadArguments(t);
    }
    uint64_t &handle = *HostAs<uint64_t>(a[0]);
    const uint64_t given = handle;
    const EFI_GUID guid = *HostAs<EFI_GUID>(a[1]);
    t = "(&Handle=" + (given ? Describe(given) : std::string("NULL")) + ", " + GuidName(guid) + ", NATIVE, " +
        Describe(a[3]) + ") -> ";
    uint64_t h = given;
    uint64_t status = InstallSmmProtocol(guid, a[3], &h);
    if (status == EFI_SUCCESS) handle = h;
    t += StatusName(status);
    if (status == EFI_SUCCESS) {
      for (const auto &e : smm_db_)
        if (e.handle == h) {
          t += ", handle #" + std::to_string(e.handle_number);
          break;
        }
    }
    return status;
  });
  SetHandler(ServiceId::SmmRegisterProtocolNotify, [this](const uint64_t *a, std::string &t) -> uint64_t {
    if (a[0] == 0 || a[2] == 0) {
      return BadArguments(t);
    }
    const EFI_GUID guid = *HostAs<EFI_GUID>(a[0]);
    uint64_t &registration = *HostAs<uint64_t>(a[2]);
    if (a[1] != 0) {
      uint64_t token = AllocSmmCore(16);
      notifies_.push_back({guid, a[1], token});
      registration = token;
      t = "(" + GuidName(guid) + ", module function) -> Success, registration " + Describe(token);
      return EFI_SUCCESS;
    }
    for (auto it = notifies_.begin(); it != notifies_.end(); ++it)
      if (it->registration == registration && SameGuid(it->guid, guid)) {
        t = "(" + GuidName(guid) + ", NULL, registration " + Describe(registration) + ") -> Success (removed)";
        notifies_.erase(it);
        return EFI_SUCCESS;
      }
    t = "(" + GuidName(guid) + ", NULL, registration " + Describe(registration) + ") -> Not Found";
    return EFI_NOT_FOUND;
  });
  SetHandler(ServiceId::SmmLocateProtocol, [this](const uint64_t *a, std::string &t) -> uint64_t {
    if (a[0] == 0 || a[2] == 0) {
      return BadArguments(t);
    }
    const EFI_GUID guid = *HostAs<EFI_GUID>(a[0]);
    const ProtocolEntry *e = FindSmmProtocol(guid);
    *HostAs<uint64_t>(a[2]) = e ? e->interface : 0;
    t = "(" + GuidName(guid) + ") -> " + (e ? "Success, " + Describe(e->interface) : std::string("Not Found"));
    return e ? EFI_SUCCESS : EFI_NOT_FOUND;
  });
}

uint64_t Platform::InstallSmmProtocol(const EFI_GUID &guid, uint64_t interface, uint64_t *handle_inout) {
  uint64_t handle = handle_inout ? *handle_inout : 0;
  if (handle != 0) {
    bool known = false;
    for (const auto &e : smm_db_) {
      if (e.handle == handle) known = true;
      if (e.handle == handle && SameGuid(e.guid, guid)) return EFI_INVALID_PARAMETER;
    }
    if (!known) return EFI_INVALID_PARAMETER;
  } else {
    handle = AllocSmmCore(16);
  }
  unsigned number = next_handle_;
  for (const auto &e : smm_db_)
    if (e.handle == handle) number = e.handle_number;
  if (number == next_handle_) ++next_handle_;
  smm_db_.push_back({handle, number, guid, interface});
  if (handle_inout) *handle_inout = handle;

  // Notifications run synchronously within the installation, as an SMM core does. The
  // GUID handed to them is the database's own copy, in SMRAM.
  uint64_t guid_copy = AllocSmmCore(sizeof(EFI_GUID));
  *HostAs<EFI_GUID>(guid_copy) = guid;
  std::vector<Notify> matching;
  for (const auto &n : notifies_)
    if (SameGuid(n.guid, guid)) matching.push_back(n);
  for (const auto &n : matching) backend_.CallModule(n.function, {guid_copy, interface, handle});
  return EFI_SUCCESS;
}

void Platform::SignalEndOfDxe() {
  machine_.Record(TraceKind::Call, "SMM core: End of DXE, installing gEfiSmmEndOfDxeProtocolGuid");
  InstallSmmProtocol(kEndOfDxeGuid, 0, nullptr);
}

// ---- reporting ----

void Platform::Report(std::ostream &out) const {
  out << "SMM protocol database:\n";
  for (const auto &e : smm_db_)
    out << "  handle #" << e.handle_number << "  " << GuidName(e.guid) << "  interface " << Describe(e.interface)
        << "\n";
  for (const auto &[name, part] : parts_) part->Report(out);
}

std::map<std::string, std::string> Platform::Observe() const {
  std::map<std::string, std::string> out;
  std::ostringstream db;
  for (const auto &e : smm_db_)
    db << "#" << e.handle_number << " " << GuidName(e.guid) << " " << Describe(e.interface) << "\n";
  out["smm.database"] = db.str();
  out["smm.notifications"] = std::to_string(notifies_.size());
  out["smm.pool.outstanding"] = std::to_string(pool_.size());
  out["services.unexpected"] = std::to_string(unexpected_calls_);
  for (const auto &[name, part] : parts_) part->Observe(out);
  return out;
}

}  // namespace vantrel::sim
