// The DXE side the module starts in: the UEFI system table with boot and runtime
// services, and the SMM Base2 and SMM Access2 protocols that lead to the SMM core. Of
// the boot services only LocateProtocol (for those two protocols) and FreePool answer.
#pragma once

#include "SmmCore.h"

namespace FirmwareCore {

// A broken SMRAM descriptor that GetCapabilities reports ahead of the ranges.
enum class BrokenSmramRange : UINT8 {
  None,
  Wrapping,  // starts at SmramBase; its end wraps past 2^64 to 0x1000
  Empty,     // starts at SmramBase, size 0
};

struct BootLayout {
  Arena Memory;      // boot-services memory for the tables
  UINT64 SmramBase;  // SMRAM as SMM Access2 reports it
  UINT64 SmramSize;
  UINT32 SmramRanges;  // reported as this many equal ranges (at least one)
  BrokenSmramRange BrokenRange;
  UINT64 Vendor;  // module address of the vendor string, or 0
  UINT32 Revision;
};

class BootFirmware : public RefusingServices {
 public:
  static constexpr UINT32 kConfigurationCapacity = 16;

  // Builds the tables; `Smm` answers GetSmstLocation.
  void Build(Environment &Env, const BootLayout &Layout, const SmmCore &Smm);

  UINT64 ImageHandle() const { return mImageHandle; }
  UINT64 SystemTable() const { return mSystemTable; }
  UINT64 SmmBase2() const { return mSmmBase2; }
  UINT64 SmmAccess2() const { return mSmmAccess2; }
  // Boot-services memory, zeroed; 0 when exhausted.
  UINT64 Allocate(UINT64 Size, UINT64 Align = 16);
  // Replaces the UEFI configuration table's entries; false when there are too many.
  bool SetConfigurationTable(const EFI_CONFIGURATION_TABLE *Entries, UINT32 Count);

  // ---- services, with the module's arguments as they come (module addresses) ----
  EFI_STATUS LocateProtocol(UINT64 Protocol, UINT64 Registration, UINT64 Interface);
  EFI_STATUS FreePool(UINT64 Buffer);
  EFI_STATUS GetSmstLocation(UINT64 This, UINT64 Smst);
  EFI_STATUS GetCapabilities(UINT64 This, UINT64 SmramMapSize, UINT64 SmramMap);

 private:
  Environment *mEnv = nullptr;
  const SmmCore *mSmm = nullptr;
  BootLayout mLayout = {};
  UINT64 mImageHandle = 0, mSystemTable = 0, mConfiguration = 0;
  UINT64 mSmmBase2 = 0, mSmmAccess2 = 0;
};

}  // namespace FirmwareCore
