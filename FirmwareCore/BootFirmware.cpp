/*
 * Lays out the UEFI tables a module starts with and answers the few services behind them. Build
 * comes first, since it stores the environment, the layout and the SMM core that the services
 * read. The module's path leads from LocateProtocol to one of two protocol records, whose address
 * it passes back as This to get the SMM system table or the SMRAM map. Each service begins with
 * Accept and sends bad arguments through Refuse, while ordinary answers such as EFI_NOT_FOUND or
 * EFI_BUFFER_TOO_SMALL are returned directly.
 */
#include "BootFirmware.h"

#include "Guids.h"
#include "Text.h"

namespace FirmwareCore {

namespace {

// Major version 2 in the upper 16 bits and minor 70 (0x46) in the lower, the way UEFI table
// headers encode a revision.
constexpr UINT32 kUefiRevision = 0x00020046;
constexpr UINT64 kSmramClosedCacheableAllocated = 0x2 | 0x8 | 0x10;
constexpr EFI_GUID kSmmBase2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
constexpr EFI_GUID kSmmAccess2Guid = EFI_SMM_ACCESS2_PROTOCOL_GUID;

// Points every slot of `Table` in the record at `Record` to its service; the reserved
// boot-services slot stays NULL.
void FillSlots(Environment &Env, UINT64 Record, UINT64 Size, ServiceTable Table) {
  auto *Bytes = (UINT8 *)Env.Map(Record, Size);
  // Offsets count from the start of the record. Slots that no entry of this table names are left
  // as they were, zero from Allocate.
  for (UINT32 I = 0; I < kServiceCount; ++I)
    if (kServices[I].Table == Table && (ServiceId)I != ServiceId::BsReserved)
      *(UINT64 *)(Bytes + kServices[I].Offset) = Env.ServiceAddress((ServiceId)I);
}

}  // namespace

UINT64 BootFirmware::Allocate(UINT64 Size, UINT64 Align) { return AllocateZeroed(*mEnv, mLayout.Memory, Size, Align); }

void BootFirmware::Build(Environment &Env, const BootLayout &Layout, const SmmCore &Smm) {
  // Allocate works on mEnv and mLayout.Memory, so both are set before the first allocation. Smm is
  // only remembered here, because Firmware::Build builds it afterwards.
  mEnv = &Env;
  mSmm = &Smm;
  // A copy: allocations advance the arena in mLayout, not the one in the caller's layout.
  mLayout = Layout;
  // GetCapabilities divides by this count, so zero must not remain.
  if (mLayout.SmramRanges == 0) mLayout.SmramRanges = 1;
  mImageHandle = Allocate(16);
  mSystemTable = Allocate(sizeof(EFI_SYSTEM_TABLE));
  const UINT64 Boot = Allocate(sizeof(EFI_BOOT_SERVICES));
  const UINT64 Runtime = Allocate(sizeof(EFI_RUNTIME_SERVICES));
  mConfiguration = Allocate(sizeof(EFI_CONFIGURATION_TABLE) * kConfigurationCapacity);

  Env.MapAs<EFI_BOOT_SERVICES>(Boot)->Hdr = {EFI_BOOT_SERVICES_SIGNATURE, kUefiRevision, sizeof(EFI_BOOT_SERVICES), 0,
                                             0};
  FillSlots(Env, Boot, sizeof(EFI_BOOT_SERVICES), ServiceTable::Boot);
  Env.MapAs<EFI_RUNTIME_SERVICES>(Runtime)->Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, kUefiRevision,
                                                   sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  FillSlots(Env, Runtime, sizeof(EFI_RUNTIME_SERVICES), ServiceTable::Runtime);

  auto *St = Env.MapAs<EFI_SYSTEM_TABLE>(mSystemTable);
  St->Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, kUefiRevision, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  St->FirmwareVendor = (CHAR16 *)(UINTN)mLayout.Vendor;
  St->FirmwareRevision = mLayout.Revision;
  St->BootServices = (EFI_BOOT_SERVICES *)(UINTN)Boot;
  St->RuntimeServices = (EFI_RUNTIME_SERVICES *)(UINTN)Runtime;
  St->ConfigurationTable = (EFI_CONFIGURATION_TABLE *)(UINTN)mConfiguration;
  St->NumberOfTableEntries = 0;

  mSmmBase2 = Allocate(sizeof(EFI_SMM_BASE2_PROTOCOL));
  FillSlots(Env, mSmmBase2, sizeof(EFI_SMM_BASE2_PROTOCOL), ServiceTable::SmmBase2);
  mSmmAccess2 = Allocate(sizeof(EFI_SMM_ACCESS2_PROTOCOL));
  FillSlots(Env, mSmmAccess2, sizeof(EFI_SMM_ACCESS2_PROTOCOL), ServiceTable::SmmAccess2);
}

bool BootFirmware::SetConfigurationTable(const EFI_CONFIGURATION_TABLE *Entries, UINT32 Count) {
  return WriteConfigurationTable(*mEnv, mConfiguration, kConfigurationCapacity,
                                 mSystemTable + OFFSET_OF(EFI_SYSTEM_TABLE, NumberOfTableEntries), Entries, Count);
}

// The two DXE protocols the module looks for; nothing else is installed.
EFI_STATUS BootFirmware::LocateProtocol(UINT64 Protocol, UINT64 Registration, UINT64 Interface) {
  Accept();
  if (Protocol == 0 || Interface == 0) return Refuse(Refusal::BadArguments, EFI_INVALID_PARAMETER);
  const EFI_GUID &Guid = *mEnv->MapAs<EFI_GUID>(Protocol);
  // An unknown GUID gives 0, which is still stored, so the caller finds NULL beside EFI_NOT_FOUND.
  const UINT64 Found = SameGuid(Guid, kSmmBase2Guid) ? mSmmBase2 : SameGuid(Guid, kSmmAccess2Guid) ? mSmmAccess2 : 0;
  *mEnv->MapAs<UINT64>(Interface) = Found;
  return Found != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// The module frees here what lies outside SMRAM; the caller relies on success. Boot
// services never gave out SMRAM, so a buffer there is another pool's.
EFI_STATUS BootFirmware::FreePool(UINT64 Buffer) {
  Accept();
  // One unsigned comparison checks both bounds. With base 0x7F000000 and size 0x800000, buffer
  // 0x7F001000 gives 0x1000 and is refused; 0x7EFFF000 wraps to a huge value and passes.
  if (Buffer - mLayout.SmramBase < mLayout.SmramSize) return Refuse(Refusal::Unexpected, EFI_INVALID_PARAMETER);
  return EFI_SUCCESS;
}

// Asks the SMM core for its table address at call time, so the core has to be built by then,
// though not when Build runs.
EFI_STATUS BootFirmware::GetSmstLocation(UINT64 This, UINT64 Smst) {
  Accept();
  if (This != mSmmBase2 || Smst == 0) return Refuse(Refusal::BadArguments, EFI_INVALID_PARAMETER);
  *mEnv->MapAs<UINT64>(Smst) = mSmm->Smst();
  return EFI_SUCCESS;
}

// SMRAM as equal ranges; a map too small for them gets the size it needs.
EFI_STATUS BootFirmware::GetCapabilities(UINT64 This, UINT64 SmramMapSize, UINT64 SmramMap) {
  Accept();
  if (This != mSmmAccess2 || SmramMapSize == 0) return Refuse(Refusal::BadArguments, EFI_INVALID_PARAMETER);
  const UINT32 Ranges = mLayout.SmramRanges;
  const UINT32 Broken = mLayout.BrokenRange != BrokenSmramRange::None ? 1 : 0;
  const UINT64 Needed = (UINT64)(Broken + Ranges) * sizeof(EFI_SMRAM_DESCRIPTOR);
  UINT64 *Size = mEnv->MapAs<UINT64>(SmramMapSize);
  // Saved before the needed size overwrites it; the caller gets that size on success as well.
  const UINT64 Given = *Size;
  *Size = Needed;
  if (Given < Needed) return EFI_BUFFER_TOO_SMALL;
  // Tested only after the size, so that a sizing call with size 0 and no map gets
  // EFI_BUFFER_TOO_SMALL and not a refusal.
  if (SmramMap == 0) return Refuse(Refusal::BadArguments, EFI_INVALID_PARAMETER);
  auto *Map = (EFI_SMRAM_DESCRIPTOR *)mEnv->Map(SmramMap, Needed);
  if (Broken) {
    Map[0].PhysicalStart = Map[0].CpuStart = mLayout.SmramBase;
    // The subtraction wraps on purpose: base 0x7F000000 gives size 0xFFFFFFFF81001000, and base
    // plus size comes to 0x1000 modulo 2^64.
    Map[0].PhysicalSize = mLayout.BrokenRange == BrokenSmramRange::Wrapping ? 0x1000 - mLayout.SmramBase : 0;
    Map[0].RegionState = kSmramClosedCacheableAllocated;
  }
  const UINT64 Part = mLayout.SmramSize / Ranges;
  for (UINT32 I = 0; I < Ranges; ++I) {
    // Broken is 0 or 1 and so shifts the real ranges past the broken descriptor. With SMRAM of
    // 0x800000 in 4 ranges, range 1 starts at base + 0x200000.
    EFI_SMRAM_DESCRIPTOR &Range = Map[Broken + I];
    Range.PhysicalStart = Range.CpuStart = mLayout.SmramBase + (UINT64)I * Part;
    Range.PhysicalSize = Part;
    Range.RegionState = kSmramClosedCacheableAllocated;
  }
  return EFI_SUCCESS;
}

}  // namespace FirmwareCore
