/*
 * Assembles the simulated board and takes it apart again: the constructor maps memory, has the
 * firmware core lay out its tables there, then lets each board part attach itself. Parts get the
 * half-built platform, so memory and firmware must be in place before the first part is made.
 * Afterwards the configuration tables can be replaced and protocols put into the SMM database from
 * outside the module. Report and Observe turn the final state into text, with addresses given
 * relative to their region so that runs compare.
 */
#include "Platform.h"

#include <sys/mman.h>

#include "Board.h"

#include <cstdlib>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "FirmwareCore/Text.h"
#include "Guids.h"
#include "StatusNames.h"

namespace vantrel::sim {

namespace {

const EFI_GUID kEndOfDxeGuid = EFI_SMM_END_OF_DXE_PROTOCOL_GUID;

}  // namespace

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return FirmwareCore::SameGuid(a, b); }

std::string GuidText(const EFI_GUID &g) {
  char text[FirmwareCore::kGuidTextSize];
  return FirmwareCore::GuidText(g, text);
}

std::string StatusName(uint64_t status) {
  // A status without a name keeps only its low 32 bits: 0x8000000000001234 would become
  // "00001234".
  if (const char *name = StatusNameOf(status)) return name;
  char buf[24];
  snprintf(buf, sizeof(buf), "%08X", unsigned(status & 0xFFFFFFFFu));
  return buf;
}

Platform::Platform(const Scenario &scenario, ModuleRunner &runner) : scenario_(scenario), runner_(runner) {
  // Tests presence, because the accessors dereference these fields unchecked.
  if (!scenario.acpi_io_base || !scenario.pci_express_base || !scenario.uart_base || !scenario.uart_stride)
    throw std::logic_error("platform: the scenario names no ACPI I/O base, PCI Express window or UART placement");
  machine_.tsc_hz = scenario.tsc_hz;
  machine_.SetInitialInterruptFlag(scenario.interrupts_enabled);
  machine_.SetCet(scenario.cet || scenario.shadow_stack);
  // Sized before anything registers a handler: SetHandler indexes by service id and never grows
  // the vector.
  handlers_.resize(kServiceCount);
  BuildRegions();
  // A part or table that cannot be built ends the construction: the memory goes back.
  try {
    InstallDefaultHandlers();
    FirmwareCore::BootLayout boot_layout{};
    // Boot allocations end at offset 0x1FF000, which leaves the region's last 4 KiB page to the
    // service slots.
    boot_layout.Memory = {boot().base, boot().base + layout::kBootServicePageOffset};
    boot_layout.SmramBase = smram().base;
    boot_layout.SmramSize = smram().size;
    // Zero or a negative count becomes one range.
    boot_layout.SmramRanges = unsigned(std::max(1, scenario_.smram_ranges));
    if (scenario_.smram_descriptor == "wrap")
      boot_layout.BrokenRange = FirmwareCore::BrokenSmramRange::Wrapping;
    else if (scenario_.smram_descriptor == "empty")
      boot_layout.BrokenRange = FirmwareCore::BrokenSmramRange::Empty;
    else if (!scenario_.smram_descriptor.empty())
      throw std::invalid_argument("unknown SMRAM descriptor '" + scenario_.smram_descriptor + "'");
    // Within SMRAM the core gets 0x500000 up to 0x5FF000, the service slots the page after it, and
    // the pool 0x600000 up to 0x800000, the region's end.
    const uint64_t core = smram().base + layout::kCoreOffset, pool = smram().base + layout::kPoolOffset;
    firmware_.Build(environment_, boot_layout, {core, smram().base + layout::kSmmServicePageOffset},
                    {pool, pool + layout::kPoolSize});
    for (const BoardPartMaker &part : BoardParts()) {
      std::unique_ptr<BoardPart> made;
      machine_.SetPortOwner(part.name);
      try {
        made = part.make(*this, scenario_);
      } catch (const std::runtime_error &e) {
        // Only runtime_error gains the part's name. An invalid_argument, such as the PM timer's
        // for an unknown fault, is a logic_error and passes through unchanged.
        throw std::runtime_error(std::string("simulated ") + part.name + ": " + e.what());
      }
      // A maker may return null, and then nothing is attached. The order kept here also decides
      // the order of teardown.
      if (made) parts_.emplace_back(part.name, std::move(made));
    }
    machine_.SetPortOwner("");
  } catch (...) {
    // A constructor that throws never gets its destructor run, so the cleanup has to be called
    // here.
    Release();
    throw;
  }
}

Platform::~Platform() { Release(); }

void Platform::Release() {
  // Parts go first, the last attached first, while the memory they point into exists.
  while (!parts_.empty()) parts_.pop_back();
  // The length must match BuildRegions' mapping, guard page included: 0x201000 bytes for boot
  // memory.
  for (auto &r : regions_) munmap(r.host, r.size + kGuardSize);
  regions_.clear();
}

std::string Platform::GuidName(const EFI_GUID &guid) const {
  if (const char *name = FirmwareCore::KnownGuidName(guid)) return name;
  return GuidText(guid);
}

// ---- tables ----

static std::vector<EFI_CONFIGURATION_TABLE> ConfigEntries(const std::vector<std::pair<EFI_GUID, uint64_t>> &entries) {
  std::vector<EFI_CONFIGURATION_TABLE> table;
  // The address stays a module address and is not translated to a host pointer, since the module
  // is what reads the table.
  for (const auto &[guid, address] : entries) table.push_back({guid, reinterpret_cast<VOID *>(address)});
  return table;
}

void Platform::SetUefiConfigurationTable(const std::vector<std::pair<EFI_GUID, uint64_t>> &entries) {
  const auto table = ConfigEntries(entries);
  if (!firmware_.Boot.SetConfigurationTable(table.data(), uint32_t(table.size())))
    throw std::length_error("too many configuration table entries");
}

void Platform::SetSmmConfigurationTable(const std::vector<std::pair<EFI_GUID, uint64_t>> &entries) {
  const auto table = ConfigEntries(entries);
  if (!firmware_.Smm.SetConfigurationTable(table.data(), uint32_t(table.size())))
    throw std::length_error("too many configuration table entries");
}

// ---- SMM core ----

std::vector<ProtocolEntry> Platform::SmmDatabase() const {
  const auto &smm = firmware_.Smm;
  // Returns a copy, so a later install does not change a list already taken.
  return std::vector<ProtocolEntry>(smm.Database(), smm.Database() + smm.DatabaseCount());
}

uint64_t Platform::InstallSmmProtocol(const EFI_GUID &guid, uint64_t interface, uint64_t *handle_inout) {
  UINT64 handle = handle_inout ? *handle_inout : 0;
  const uint64_t status = firmware_.Smm.Install(guid, interface, &handle);
  // Written back whatever the status, so callers should check the status first.
  if (handle_inout) *handle_inout = handle;
  return status;
}

void Platform::SignalEndOfDxe() {
  // Recorded before the install, so the trace shows End of DXE ahead of whatever the notifications
  // do.
  machine_.RecordCall(ServiceId::Count, "SMM core: End of DXE, installing gEfiSmmEndOfDxeProtocolGuid");
  InstallSmmProtocol(kEndOfDxeGuid, 0, nullptr);
}

// ---- reporting ----

void Platform::Report(std::ostream &out) const {
  out << "SMM protocol database:" << (SmmDatabase().empty() ? " empty\n" : "\n");
  for (const auto &e : SmmDatabase())
    out << "  handle #" << e.HandleNumber << "  " << GuidName(e.Guid) << "  interface " << Describe(e.Interface)
        << "\n";
  for (const auto &[name, part] : parts_) part->Report(out);
}

std::map<std::string, std::string> Platform::Observe() const {
  std::map<std::string, std::string> out;
  std::ostringstream db;
  for (const auto &e : SmmDatabase())
    db << "#" << e.HandleNumber << " " << GuidName(e.Guid) << " " << Describe(e.Interface) << "\n";
  out["smm.database"] = db.str();
  out["smm.notifications"] = std::to_string(SmmNotifyRegistrations());
  out["smm.pool.outstanding"] = std::to_string(PoolOutstanding());
  out["services.unexpected"] = std::to_string(unexpected_calls_);
  // Parts write into the same map, so their keys need a prefix of their own, like
  // "pm_timer.reads".
  for (const auto &[name, part] : parts_) part->Observe(out);
  return out;
}

}  // namespace vantrel::sim
