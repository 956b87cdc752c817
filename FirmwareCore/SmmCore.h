// The SMM core the module is loaded by: the SMM system table with its protocol database
// (handles numbered as they are made), protocol notifications that run inside the
// installation, a bump pool in SMRAM and the SMM configuration table. Capacities are
// fixed; the core allocates nothing but from its arenas.
#pragma once

#include "Environment.h"
#include "Uefi.h"

namespace FirmwareCore {

// Why a service refused a call, beyond its status.
enum class Refusal : UINT8 {
  None,
  BadArguments,  // arguments no firmware would accept
  Unexpected,    // a use of the service this core does not offer
};

// Services that say why they refused their last call.
class RefusingServices {
 public:
  Refusal LastRefusal() const { return mRefusal; }

 protected:
  // Called at the start of each service.
  void Accept() { mRefusal = Refusal::None; }
  EFI_STATUS Refuse(Refusal Why, EFI_STATUS Status) {
    mRefusal = Why;
    return Status;
  }

 private:
  Refusal mRefusal = Refusal::None;
};

struct ProtocolRecord {
  UINT64 Handle;        // module address of the handle
  UINT32 HandleNumber;  // 1 for the first handle made, and so on
  EFI_GUID Guid;
  UINT64 Interface;  // module address
};

struct NotifyRecord {
  EFI_GUID Guid;
  UINT64 Function;      // module address
  UINT64 Registration;  // the token handed back
};

struct PoolBlock {
  UINT64 Address;
  UINT64 Size;
};

// What the notification functions returned during the last installation.
struct NotifyOutcome {
  UINT32 Calls;
  EFI_STATUS LastStatus;
  bool AllSucceeded;
};

class SmmCore : public RefusingServices {
 public:
  static constexpr UINT32 kDatabaseCapacity = 32;
  static constexpr UINT32 kNotifyCapacity = 16;
  static constexpr UINT32 kPoolCapacity = 64;
  static constexpr UINT32 kConfigurationCapacity = 16;

  // Builds the SMM system table and its configuration table in `CoreMemory`; handles,
  // registrations and GUID copies come from there too, pool buffers from `Pool`.
  void Build(Environment &Env, Arena CoreMemory, Arena Pool, UINT64 Vendor, UINT32 Revision);

  UINT64 Smst() const { return mSmst; }
  // Memory the core keeps for itself, zeroed; 0 when exhausted.
  UINT64 AllocateCore(UINT64 Size, UINT64 Align = 16);
  // Replaces the configuration table's entries; false when there are too many.
  bool SetConfigurationTable(const EFI_CONFIGURATION_TABLE *Entries, UINT32 Count);

  // ---- services, with the module's arguments as they come (module addresses) ----
  EFI_STATUS AllocatePool(UINT64 PoolType, UINT64 Size, UINT64 Buffer);
  EFI_STATUS FreePool(UINT64 Buffer);
  EFI_STATUS InstallProtocolInterface(UINT64 Handle, UINT64 Protocol, UINT64 InterfaceType, UINT64 Interface);
  EFI_STATUS RegisterProtocolNotify(UINT64 Protocol, UINT64 Function, UINT64 Registration);
  EFI_STATUS LocateProtocol(UINT64 Protocol, UINT64 Registration, UINT64 Interface);

  // Installs a protocol from outside the module (another SMM component, End of DXE);
  // *Handle 0 asks for a new handle. Notifications run as for the module's own calls.
  EFI_STATUS Install(const EFI_GUID &Guid, UINT64 Interface, UINT64 *Handle);
  NotifyOutcome LastNotifications() const { return mLastNotify; }

  // ---- state, for reports ----
  const ProtocolRecord *Database() const { return mDatabase; }
  UINT32 DatabaseCount() const { return mDatabaseCount; }
  const ProtocolRecord *Find(const EFI_GUID &Guid) const;
  const NotifyRecord *Notifications() const { return mNotify; }
  UINT32 NotificationCount() const { return mNotifyCount; }
  UINT32 PoolAllocations() const { return mPoolAllocations; }
  UINT32 PoolOutstanding() const { return mPoolCount; }
  UINT32 PoolBadFrees() const { return mPoolBadFrees; }

 private:
  Environment *mEnv = nullptr;
  Arena mCore, mPool;
  UINT64 mSmst = 0, mConfiguration = 0;
  ProtocolRecord mDatabase[kDatabaseCapacity] = {};
  UINT32 mDatabaseCount = 0;
  UINT32 mNextHandleNumber = 1;
  NotifyRecord mNotify[kNotifyCapacity] = {};
  UINT32 mNotifyCount = 0;
  NotifyOutcome mLastNotify = {0, EFI_SUCCESS, true};
  PoolBlock mPoolBlocks[kPoolCapacity] = {};
  UINT32 mPoolCount = 0, mPoolAllocations = 0, mPoolBadFrees = 0;
};

}  // namespace FirmwareCore
