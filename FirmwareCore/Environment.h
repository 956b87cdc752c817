// What the firmware core needs of the machine it runs on. The QEMU harness runs the core
// on the machine itself (identity-mapped memory, direct calls); the simulator keeps the
// module's memory in host buffers at other addresses and runs module code in an engine.
#pragma once

#include "FirmwareCore/Services.h"
#include "Uefi.h"

namespace FirmwareCore {

class Environment {
 public:
  // Host bytes at a module address. A range the machine does not have is the
  // environment's to report; the call does not return then.
  virtual void *Map(UINT64 Address, UINT64 Length) = 0;
  // Module address at which calling the slot runs the service.
  virtual UINT64 ServiceAddress(ServiceId Id) = 0;
  // Calls an SMM protocol notification function of the module.
  virtual EFI_STATUS CallNotify(UINT64 Function, UINT64 Protocol, UINT64 Interface, UINT64 Handle) = 0;

  template <typename T>
  T *MapAs(UINT64 Address) {
    return (T *)Map(Address, sizeof(T));
  }

 protected:
  ~Environment() = default;
};

// Bump allocation inside [Next, Limit): no frees, nothing reused.
struct Arena {
  UINT64 Next = 0;
  UINT64 Limit = 0;

  // The address of `Size` bytes aligned to `Align` (a power of two), or 0 when they do
  // not fit (and the arena unchanged).
  UINT64 Take(UINT64 Size, UINT64 Align = 16) {
    const UINT64 Aligned = (Next + Align - 1) & ~(Align - 1);
    if (Aligned < Next || Aligned > Limit || Size > Limit - Aligned) return 0;
    Next = Aligned + Size;
    return Aligned;
  }
};

// Zeroed memory from an arena; 0 when the arena is exhausted.
inline UINT64 AllocateZeroed(Environment &Env, Arena &From, UINT64 Size, UINT64 Align) {
  const UINT64 Address = From.Take(Size, Align);
  if (Address != 0 && Size != 0) __builtin_memset(Env.Map(Address, Size), 0, Size);
  return Address;
}

// Replaces the entries of a configuration table of `Capacity` entries at `Table` and
// sets the count at `CountField`; false (and nothing written) when there are too many.
inline bool WriteConfigurationTable(Environment &Env, UINT64 Table, UINT32 Capacity, UINT64 CountField,
                                    const EFI_CONFIGURATION_TABLE *Entries, UINT32 Count) {
  if (Count > Capacity) return false;
  auto *Slots = (EFI_CONFIGURATION_TABLE *)Env.Map(Table, sizeof(EFI_CONFIGURATION_TABLE) * Capacity);
  for (UINT32 I = 0; I < Count; ++I) Slots[I] = Entries[I];
  *Env.MapAs<UINTN>(CountField) = Count;
  return true;
}

}  // namespace FirmwareCore
