#include "SmmCore.h"

#include "Text.h"

namespace FirmwareCore {

namespace {

constexpr UINT32 kSmstRevision = 0x00010046;

template <typename Slot>
void SetSlot(Slot &S, UINT64 Address) {
  S = (Slot)(UINTN)Address;
}

}  // namespace

void SmmCore::Build(Environment &Env, Arena CoreMemory, Arena Pool, UINT64 Vendor, UINT32 Revision) {
  mEnv = &Env;
  mCore = CoreMemory;
  mPool = Pool;
  mSmst = AllocateCore(sizeof(EFI_SMM_SYSTEM_TABLE2));
  mConfiguration = AllocateCore(sizeof(EFI_CONFIGURATION_TABLE) * kConfigurationCapacity);
  auto *S = Env.MapAs<EFI_SMM_SYSTEM_TABLE2>(mSmst);
  S->Hdr = {SMM_SMST_SIGNATURE, kSmstRevision, sizeof(EFI_SMM_SYSTEM_TABLE2), 0, 0};
  S->SmmFirmwareVendor = (CHAR16 *)(UINTN)Vendor;
  S->SmmFirmwareRevision = Revision;
  auto *Slots = (UINT8 *)S;
  for (UINT32 I = 0; I < kServiceCount; ++I)
    if (kServices[I].Table == ServiceTable::Smm)
      *(UINT64 *)(Slots + kServices[I].Offset) = Env.ServiceAddress((ServiceId)I);
  S->CurrentlyExecutingCpu = 0;
  S->NumberOfCpus = 1;
  S->NumberOfTableEntries = 0;
  SetSlot(S->SmmConfigurationTable, mConfiguration);
}

UINT64 SmmCore::AllocateCore(UINT64 Size, UINT64 Align) { return AllocateZeroed(*mEnv, mCore, Size, Align); }

bool SmmCore::SetConfigurationTable(const EFI_CONFIGURATION_TABLE *Entries, UINT32 Count) {
  return WriteConfigurationTable(*mEnv, mConfiguration, kConfigurationCapacity,
                                 mSmst + OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries), Entries, Count);
}

// ---- pool ----

// SMRAM pool memory is code or data of the runtime kind; no other type exists in SMM.
EFI_STATUS SmmCore::AllocatePool(UINT64 PoolType, UINT64 Size, UINT64 Buffer) {
  Accept();
  const UINT32 Type = (UINT32)PoolType;
  if (Buffer == 0 || (Type != EfiRuntimeServicesCode && Type != EfiRuntimeServicesData))
    return Refuse(Refusal::BadArguments, EFI_INVALID_PARAMETER);
  const UINT64 Address = mPoolCount == kPoolCapacity ? 0 : mPool.Take(Size);
  if (Address == 0) return EFI_OUT_OF_RESOURCES;
  mPoolBlocks[mPoolCount++] = {Address, Size};
  ++mPoolAllocations;
  *mEnv->MapAs<UINT64>(Buffer) = Address;
  return EFI_SUCCESS;
}

// A free must name a live allocation.
EFI_STATUS SmmCore::FreePool(UINT64 Buffer) {
  Accept();
  for (UINT32 I = 0; I < mPoolCount; ++I)
    if (mPoolBlocks[I].Address == Buffer) {
      for (UINT32 J = I + 1; J < mPoolCount; ++J) mPoolBlocks[J - 1] = mPoolBlocks[J];
      --mPoolCount;
      return EFI_SUCCESS;
    }
  ++mPoolBadFrees;
  return EFI_INVALID_PARAMETER;
}

// ---- protocol database and notifications ----

const ProtocolRecord *SmmCore::Find(const EFI_GUID &Guid) const {
  for (UINT32 I = 0; I < mDatabaseCount; ++I)
    if (SameGuid(mDatabase[I].Guid, Guid)) return &mDatabase[I];
  return nullptr;
}

EFI_STATUS SmmCore::Install(const EFI_GUID &Guid, UINT64 Interface, UINT64 *Handle) {
  UINT64 Target = *Handle;
  UINT32 Number = 0;
  if (Target != 0) {
    // A given handle must exist and must not carry the protocol yet.
    for (UINT32 I = 0; I < mDatabaseCount; ++I) {
      if (mDatabase[I].Handle != Target) continue;
      if (SameGuid(mDatabase[I].Guid, Guid)) return EFI_INVALID_PARAMETER;
      Number = mDatabase[I].HandleNumber;
    }
    if (Number == 0) return EFI_INVALID_PARAMETER;
  }
  if (mDatabaseCount == kDatabaseCapacity) return EFI_OUT_OF_RESOURCES;
  if (Target == 0) {
    Target = AllocateCore(16);
    if (Target == 0) return EFI_OUT_OF_RESOURCES;
    Number = mNextHandleNumber++;
  }
  mDatabase[mDatabaseCount++] = {Target, Number, Guid, Interface};
  *Handle = Target;

  // Notifications run now, inside the installation, as an SMM core runs them; the GUID
  // they get is the database's own copy, in SMRAM. Those registered when the
  // installation began are the ones that run.
  const UINT64 Copy = AllocateCore(sizeof(EFI_GUID));
  if (Copy != 0) *mEnv->MapAs<EFI_GUID>(Copy) = Guid;
  NotifyRecord Matching[kNotifyCapacity];
  UINT32 Count = 0;
  for (UINT32 I = 0; I < mNotifyCount; ++I)
    if (SameGuid(mNotify[I].Guid, Guid)) Matching[Count++] = mNotify[I];
  mLastNotify = {0, EFI_SUCCESS, true};
  for (UINT32 I = 0; I < Count; ++I) {
    const EFI_STATUS Status = mEnv->CallNotify(Matching[I].Function, Copy, Interface, Target);
    ++mLastNotify.Calls;
    mLastNotify.LastStatus = Status;
    if (Status != EFI_SUCCESS) mLastNotify.AllSucceeded = false;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::InstallProtocolInterface(UINT64 Handle, UINT64 Protocol, UINT64 InterfaceType, UINT64 Interface) {
  Accept();
  if (Handle == 0 || Protocol == 0 || (UINT32)InterfaceType != EFI_NATIVE_INTERFACE)
    return Refuse(Refusal::BadArguments, EFI_INVALID_PARAMETER);
  UINT64 *HandleSlot = mEnv->MapAs<UINT64>(Handle);
  UINT64 Target = *HandleSlot;
  const EFI_STATUS Status = Install(*mEnv->MapAs<EFI_GUID>(Protocol), Interface, &Target);
  if (Status == EFI_SUCCESS) *mEnv->MapAs<UINT64>(Handle) = Target;
  return Status;
}

// Given a function, registers it and hands back a token; given none, removes the
// registration the token names.
EFI_STATUS SmmCore::RegisterProtocolNotify(UINT64 Protocol, UINT64 Function, UINT64 Registration) {
  Accept();
  if (Protocol == 0 || Registration == 0) return Refuse(Refusal::BadArguments, EFI_INVALID_PARAMETER);
  const EFI_GUID Guid = *mEnv->MapAs<EFI_GUID>(Protocol);
  if (Function != 0) {
    if (mNotifyCount == kNotifyCapacity) return EFI_OUT_OF_RESOURCES;
    const UINT64 Token = AllocateCore(16);
    if (Token == 0) return EFI_OUT_OF_RESOURCES;
    mNotify[mNotifyCount++] = {Guid, Function, Token};
    *mEnv->MapAs<UINT64>(Registration) = Token;
    return EFI_SUCCESS;
  }
  const UINT64 Token = *mEnv->MapAs<UINT64>(Registration);
  for (UINT32 I = 0; I < mNotifyCount; ++I)
    if (mNotify[I].Registration == Token && SameGuid(mNotify[I].Guid, Guid)) {
      for (UINT32 J = I + 1; J < mNotifyCount; ++J) mNotify[J - 1] = mNotify[J];
      --mNotifyCount;
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

// Walking the handles new to a registration is a service this core does not offer: the
// module looks protocols up without one.
EFI_STATUS SmmCore::LocateProtocol(UINT64 Protocol, UINT64 Registration, UINT64 Interface) {
  Accept();
  if (Protocol == 0 || Interface == 0) return Refuse(Refusal::BadArguments, EFI_INVALID_PARAMETER);
  UINT64 *Out = mEnv->MapAs<UINT64>(Interface);
  *Out = 0;
  if (Registration != 0) return Refuse(Refusal::Unexpected, EFI_NOT_FOUND);
  const ProtocolRecord *Found = Find(*mEnv->MapAs<EFI_GUID>(Protocol));
  if (Found == nullptr) return EFI_NOT_FOUND;
  *Out = Found->Interface;
  return EFI_SUCCESS;
}

}  // namespace FirmwareCore
