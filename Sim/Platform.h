// The simulated board and its firmware: memory, devices, and the firmware core (UEFI
// system table and boot services, SMM Base2/Access2, SMM core) adapted to the host:
// address translation, trace text and fault injection.
//
// Tables live in simulated memory regions. In the host build a region's module address
// is its host address; for the emulated image each region sits at a fixed guest
// address and the emulator maps the same host bytes there. Table contents are written
// in module addresses, so the module sees a consistent machine either way, and the
// trace shows region-relative names, never raw pointers, so the two runs compare.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FirmwareCore/Firmware.h"
#include "Machine.h"
#include "Scenario.h"
#include "Sim/Services.h"
#include "Uefi.h"

namespace vantrel::sim {

// A region's memory is mapped when first touched, and the page after it is mapped
// inaccessible, so that a read or write past its end faults.
struct Region {
  std::string name;
  uint64_t base = 0;  // module address
  uint64_t size = 0;
  uint8_t *host = nullptr;
  bool smram = false;
};
constexpr uint64_t kGuardSize = 4096;

// Fixed layout of the guest address space (used as-is by the emulator).
namespace layout {
constexpr uint64_t kBootBase = 0x10000000, kBootSize = 0x200000;
constexpr uint64_t kSmramBase = 0x7F000000, kSmramSize = 0x800000;
// Offsets inside SMRAM.
constexpr uint64_t kImageOffset = 0x000000, kImageSize = 0x400000;
constexpr uint64_t kStackOffset = 0x400000, kStackSize = 0x100000;
constexpr uint64_t kCoreOffset = 0x500000, kCoreSize = 0x100000;
constexpr uint64_t kPoolOffset = 0x600000, kPoolSize = 0x200000;
// Service entry points: one 16-byte slot per service.
constexpr uint64_t kSmmServicePageOffset = 0x5FF000;   // in SMRAM
constexpr uint64_t kBootServicePageOffset = 0x1FF000;  // in boot memory
constexpr uint64_t kPciExpressSize = 0x10000000;       // the window's base is the board's
}  // namespace layout

// What runs the module: the host build or the emulated image.
class ModuleRunner {
 public:
  virtual ~ModuleRunner() = default;
  // True when module addresses are host addresses (host build).
  virtual bool IdentityMapped() const = 0;
  // Module address at which calling `id` runs the platform's service.
  virtual uint64_t ServiceAddress(ServiceId id, uint64_t page_base) = 0;
  // Calls module code at `function` with the Microsoft x64 convention.
  virtual uint64_t CallEfiapi(uint64_t function, const std::vector<uint64_t> &args) = 0;
};

// A named piece of the board (a device, the HOB list, the debug provider...). The board
// (Board.cpp) lists them; the platform attaches them in that order.
class Platform;
class BoardPart {
 public:
  virtual ~BoardPart() = default;
  // Text for the command-line front ("what the UART received").
  virtual void Report(std::ostream &out) const {}
  // Named observations compared between the host build and the emulated image.
  virtual void Observe(std::map<std::string, std::string> &out) const {}
};

using ProtocolEntry = FirmwareCore::ProtocolRecord;

class Platform {
 public:
  Platform(const Scenario &scenario, ModuleRunner &runner);
  ~Platform();
  Platform(const Platform &) = delete;

  const Scenario &scenario() const { return scenario_; }
  // The board's ACPI I/O base, PCI Express window base, primary UART base and UART
  // register stride (set in every scenario that reaches a platform).
  uint16_t acpi_io_base() const { return *scenario_.acpi_io_base; }
  uint64_t pci_express_base() const { return *scenario_.pci_express_base; }
  uint16_t uart_base() const { return *scenario_.uart_base; }
  uint16_t uart_stride() const { return *scenario_.uart_stride; }
  Machine &machine() { return machine_; }
  ModuleRunner &runner() { return runner_; }

  // ---- memory ----
  const std::vector<Region> &regions() const { return regions_; }
  const Region &smram() const { return regions_[smram_index_]; }
  const Region &boot() const { return regions_[boot_index_]; }
  // Module address -> host pointer; throws when the range is not simulated memory
  // (in the host build every address is host memory).
  void *Host(uint64_t address, uint64_t length = 1) const;
  template <typename T>
  T *HostAs(uint64_t address) const {
    return static_cast<T *>(Host(address, sizeof(T)));
  }
  uint64_t ModuleAddress(const void *host) const;
  bool InSmram(uint64_t address, uint64_t length = 1) const;
  // Region-relative name of an address for the trace ("SMRAM+0x600010", "boot+0x40").
  std::string Describe(uint64_t address) const;
  // Allocates zeroed memory for platform structures (not the SMM pool).
  uint64_t AllocBoot(uint64_t size, uint64_t align = 16);
  uint64_t AllocSmmCore(uint64_t size, uint64_t align = 16);

  // ---- tables ----
  uint64_t system_table() const { return firmware_.Boot.SystemTable(); }
  uint64_t image_handle() const { return firmware_.Boot.ImageHandle(); }
  uint64_t smst() const { return firmware_.Smm.Smst(); }
  EFI_SYSTEM_TABLE *HostSystemTable() const { return HostAs<EFI_SYSTEM_TABLE>(system_table()); }
  EFI_SMM_SYSTEM_TABLE2 *HostSmst() const { return HostAs<EFI_SMM_SYSTEM_TABLE2>(smst()); }
  // Replace the configuration tables' entries (capacity 16 each), as a producer would.
  void SetUefiConfigurationTable(const std::vector<std::pair<EFI_GUID, uint64_t>> &entries);
  void SetSmmConfigurationTable(const std::vector<std::pair<EFI_GUID, uint64_t>> &entries);

  // ---- services ----
  using Handler = std::function<uint64_t(const uint64_t *args, std::string &text)>;
  void SetHandler(ServiceId id, Handler handler) { handlers_[size_t(id)] = std::move(handler); }
  uint64_t Dispatch(ServiceId id, const uint64_t *args);
  // Slot address in the table of the given service (for parts that build protocol records).
  uint64_t ServiceAddress(ServiceId id);
  unsigned UnexpectedCalls() const { return unexpected_calls_; }
  unsigned BootServiceCalls() const { return boot_service_calls_; }

  // ---- SMM core ----
  // Installs a protocol in the SMM database from outside the module (another SMM
  // component, or End of DXE) and fires its notifications.
  uint64_t InstallSmmProtocol(const EFI_GUID &guid, uint64_t interface, uint64_t *handle_inout = nullptr);
  std::vector<ProtocolEntry> SmmDatabase() const;
  const ProtocolEntry *FindSmmProtocol(const EFI_GUID &guid) const { return firmware_.Smm.Find(guid); }
  size_t SmmNotifyRegistrations() const { return firmware_.Smm.NotificationCount(); }
  void SignalEndOfDxe();
  size_t PoolOutstanding() const { return firmware_.Smm.PoolOutstanding(); }

  // ---- parts ----
  template <typename T>
  T *FindPart(const std::string &name) const {
    for (const auto &[part_name, part] : parts_)
      if (part_name == name) return dynamic_cast<T *>(part.get());
    return nullptr;
  }
  void Report(std::ostream &out) const;
  std::map<std::string, std::string> Observe() const;

  std::string GuidName(const EFI_GUID &guid) const;

  // ---- debug messages ----
  // The debug library was entered with a message: its level, the module address of
  // its format, and its arguments, one 64-bit word each (`argument(i)`, read only for
  // the conversions the format holds). Recorded in the machine with the text they make.
  void NoteMessage(uint64_t level, uint64_t format, const std::function<uint64_t(size_t)> &argument);
  // The zero-terminated text at a module address, at most `max` bytes of it.
  std::string ModuleText(uint64_t address, size_t max = 256) const;

 private:
  // The firmware core's view of this board.
  class CoreEnvironment : public FirmwareCore::Environment {
   public:
    explicit CoreEnvironment(Platform &platform) : platform_(platform) {}
    void *Map(UINT64 address, UINT64 length) override { return platform_.Host(address, length); }
    UINT64 ServiceAddress(ServiceId id) override { return platform_.ServiceAddress(id); }
    EFI_STATUS CallNotify(UINT64 function, UINT64 protocol, UINT64 interface, UINT64 handle) override {
      return platform_.runner_.CallEfiapi(function, {protocol, interface, handle});
    }

   private:
    Platform &platform_;
  };

  void BuildRegions();
  // Drops the parts, the last attached first, then the memory they point into.
  void Release();
  void InstallDefaultHandlers();

  Scenario scenario_;
  ModuleRunner &runner_;
  Machine machine_;
  std::vector<Region> regions_;
  size_t smram_index_ = 0, boot_index_ = 0;
  CoreEnvironment environment_{*this};
  FirmwareCore::Firmware firmware_;
  std::vector<Handler> handlers_;
  std::vector<unsigned> calls_ = std::vector<unsigned>(kServiceCount);  // per service, for "Name#N" faults
  unsigned unexpected_calls_ = 0, boot_service_calls_ = 0;
  std::vector<std::pair<std::string, std::unique_ptr<BoardPart>>> parts_;  // in board order
};

std::string StatusName(uint64_t status);
std::string GuidText(const EFI_GUID &guid);
bool SameGuid(const EFI_GUID &a, const EFI_GUID &b);

}  // namespace vantrel::sim
