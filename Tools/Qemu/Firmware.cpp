// The firmware the module sees: a UEFI system table whose boot services answer
// LocateProtocol and FreePool, the SMM Base2 and SMM Access2 protocols, and a small SMM
// core (bump pool in SMRAM, protocol database, notifications that run inside the
// installation, LocateProtocol, configuration tables with the HOB list). Every other
// service slot leads to a function of its own that reports an unexpected call.
#include "Guids.h"
#include "Harness.h"

namespace harness {

UINT32 gUnexpectedCalls = 0;

namespace {

const EFI_GUID kSmmBase2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
const EFI_GUID kSmmAccess2Guid = EFI_SMM_ACCESS2_PROTOCOL_GUID;
const EFI_GUID kHobListGuid = EFI_HOB_LIST_GUID;
const EFI_GUID kFrequencyHobGuid = PERFORMANCE_COUNTER_FREQUENCY_HOB_GUID;

// ---- memory ----
UINT64 mBootNext = kBootBase;
UINT64 mCoreNext = kSmmCoreBase;

VOID *Allocate(UINT64 &Next, UINT64 Limit, UINT64 Size) {
  UINT64 A = (Next + 15) & ~15ULL;
  if (A + Size > Limit) Fail("out of harness memory (%llu bytes wanted)", Size);
  Next = A + Size;
  __builtin_memset((VOID *)(UINTN)A, 0, Size);
  return (VOID *)(UINTN)A;
}
VOID *BootAllocate(UINT64 Size) { return Allocate(mBootNext, kBootBase + kBootSize, Size); }

// ---- unexpected calls: one function per slot, so the report can name it ----
const char *const kSlotNames[] = {
    // boot services, in table order
    "gBS->RaiseTPL", "gBS->RestoreTPL", "gBS->AllocatePages", "gBS->FreePages", "gBS->GetMemoryMap",
    "gBS->AllocatePool", "gBS->FreePool", "gBS->CreateEvent", "gBS->SetTimer", "gBS->WaitForEvent",
    "gBS->SignalEvent", "gBS->CloseEvent", "gBS->CheckEvent", "gBS->InstallProtocolInterface",
    "gBS->ReinstallProtocolInterface", "gBS->UninstallProtocolInterface", "gBS->HandleProtocol", "gBS->Reserved",
    "gBS->RegisterProtocolNotify", "gBS->LocateHandle", "gBS->LocateDevicePath", "gBS->InstallConfigurationTable",
    "gBS->LoadImage", "gBS->StartImage", "gBS->Exit", "gBS->UnloadImage", "gBS->ExitBootServices",
    "gBS->GetNextMonotonicCount", "gBS->Stall", "gBS->SetWatchdogTimer", "gBS->ConnectController",
    "gBS->DisconnectController", "gBS->OpenProtocol", "gBS->CloseProtocol", "gBS->OpenProtocolInformation",
    "gBS->ProtocolsPerHandle", "gBS->LocateHandleBuffer", "gBS->LocateProtocol",
    "gBS->InstallMultipleProtocolInterfaces", "gBS->UninstallMultipleProtocolInterfaces", "gBS->CalculateCrc32",
    "gBS->CopyMem", "gBS->SetMem", "gBS->CreateEventEx",
    // runtime services
    "gRT->GetTime", "gRT->SetTime", "gRT->GetWakeupTime", "gRT->SetWakeupTime", "gRT->SetVirtualAddressMap",
    "gRT->ConvertPointer", "gRT->GetVariable", "gRT->GetNextVariableName", "gRT->SetVariable",
    "gRT->GetNextHighMonotonicCount", "gRT->ResetSystem", "gRT->UpdateCapsule", "gRT->QueryCapsuleCapabilities",
    "gRT->QueryVariableInfo",
    // SMST slots the module has no business with
    "gSmst->SmmInstallConfigurationTable", "gSmst->SmmIo.Mem.Read", "gSmst->SmmIo.Mem.Write",
    "gSmst->SmmIo.Io.Read", "gSmst->SmmIo.Io.Write", "gSmst->SmmAllocatePages", "gSmst->SmmFreePages",
    "gSmst->SmmStartupThisAp", "gSmst->SmmUninstallProtocolInterface", "gSmst->SmmHandleProtocol",
    "gSmst->SmmLocateHandle", "gSmst->SmiManage", "gSmst->SmiHandlerRegister", "gSmst->SmiHandlerUnRegister",
    // protocol members
    "SmmBase2->InSmm", "SmmAccess2->Open", "SmmAccess2->Close", "SmmAccess2->Lock"};
constexpr unsigned kBootSlot = 0;
constexpr unsigned kRuntimeSlot = EFI_BOOT_SERVICES_SLOT_COUNT;
constexpr unsigned kSmstSlot = kRuntimeSlot + 14;
constexpr unsigned kProtocolSlot = kSmstSlot + 14;
constexpr unsigned kSlotCount = kProtocolSlot + 4;
static_assert(ARRAY_SIZE(kSlotNames) == kSlotCount, "one name per slot");

template <unsigned Slot>
EFI_STATUS EFIAPI UnexpectedService() {
  ++gUnexpectedCalls;
  Print("unexpected call: %s\n", kSlotNames[Slot]);
  return EFI_UNSUPPORTED;
}
template <typename T, T... Slots>
struct SlotTable {
  static constexpr EFI_UNUSED_SERVICE Functions[] = {&UnexpectedService<Slots>...};
};
using Unexpected = __make_integer_seq<SlotTable, unsigned, kSlotCount>;

// ---- boot services ----
EFI_SMM_BASE2_PROTOCOL *mSmmBase2;
EFI_SMM_ACCESS2_PROTOCOL *mSmmAccess2;
EFI_SMM_SYSTEM_TABLE2 *mSmst;
UINT64 mUefiHobList;
UINT64 mSmmHobList;
UINT32 mBootFreePoolCalls;
UINT32 mGetCapabilitiesCalls;

EFI_STATUS EFIAPI BootLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  char Text[40];
  VOID *Found = SameGuid(*Protocol, kSmmBase2Guid)     ? (VOID *)mSmmBase2
                : SameGuid(*Protocol, kSmmAccess2Guid) ? (VOID *)mSmmAccess2
                                                       : nullptr;
  *Interface = Found;
  Print("call: gBS->LocateProtocol(%s) -> %s\n", GuidText(*Protocol, Text), Found ? "Success" : "Not Found");
  return Found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// The harness hands out no boot-services pool, so nothing is the module's to free here.
EFI_STATUS EFIAPI BootFreePool(VOID *Buffer) {
  ++mBootFreePoolCalls;
  Print("call: gBS->FreePool(0x%llx) -> Invalid Parameter\n", (UINT64)(UINTN)Buffer);
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI SmmGetSmstLocation(CONST EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst) {
  if (This != mSmmBase2 || Smst == nullptr) return EFI_INVALID_PARAMETER;
  *Smst = mSmst;
  Print("call: SmmBase2->GetSmstLocation() -> Success\n");
  return EFI_SUCCESS;
}

// One range, the whole SMRAM; a map too small for it gets the size it needs.
EFI_STATUS EFIAPI SmmGetCapabilities(CONST EFI_SMM_ACCESS2_PROTOCOL *This, UINTN *SmramMapSize,
                                     EFI_SMRAM_DESCRIPTOR *SmramMap) {
  ++mGetCapabilitiesCalls;
  if (This != mSmmAccess2 || SmramMapSize == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Given = *SmramMapSize;
  *SmramMapSize = sizeof(EFI_SMRAM_DESCRIPTOR);
  if (Given < sizeof(EFI_SMRAM_DESCRIPTOR) || SmramMap == nullptr) {
    Print("call: SmmAccess2->GetCapabilities(size %llu) -> Buffer Too Small, size %llu\n", (UINT64)Given,
          (UINT64)sizeof(EFI_SMRAM_DESCRIPTOR));
    return EFI_BUFFER_TOO_SMALL;
  }
  SmramMap[0].PhysicalStart = SmramMap[0].CpuStart = kSmramBase;
  SmramMap[0].PhysicalSize = kSmramSize;
  SmramMap[0].RegionState = 0x2 | 0x8 | 0x10;  // closed, cacheable, allocated
  Print("call: SmmAccess2->GetCapabilities(size %llu, 0x%llx) -> Success\n", (UINT64)Given,
        (UINT64)(UINTN)SmramMap);
  return EFI_SUCCESS;
}

// ---- SMM pool: bump allocation; a free must name a live allocation ----
struct PoolBlock {
  UINT64 Address;
  UINT64 Size;
  bool Live;
};
PoolBlock mPool[64];
UINT32 mPoolCount;
UINT64 mPoolNext = kSmmPoolBase;
UINT32 mBadFrees;

EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  if (Buffer == nullptr || (PoolType != EfiRuntimeServicesCode && PoolType != EfiRuntimeServicesData)) {
    Print("call: gSmst->SmmAllocatePool(type %u, %llu) -> Invalid Parameter\n", PoolType, (UINT64)Size);
    return EFI_INVALID_PARAMETER;
  }
  UINT64 A = (mPoolNext + 15) & ~15ULL;
  if (A + Size > kSmmPoolBase + kSmmPoolSize || mPoolCount == ARRAY_SIZE(mPool)) {
    Print("call: gSmst->SmmAllocatePool(type %u, %llu) -> Out of Resources\n", PoolType, (UINT64)Size);
    return EFI_OUT_OF_RESOURCES;
  }
  mPoolNext = A + Size;
  mPool[mPoolCount++] = {A, Size, true};
  *Buffer = (VOID *)(UINTN)A;
  Print("call: gSmst->SmmAllocatePool(type %u, %llu) -> Success, 0x%llx\n", PoolType, (UINT64)Size, A);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmFreePool(VOID *Buffer) {
  for (UINT32 I = 0; I < mPoolCount; ++I)
    if (mPool[I].Live && mPool[I].Address == (UINT64)(UINTN)Buffer) {
      mPool[I].Live = false;
      Print("call: gSmst->SmmFreePool(0x%llx) -> Success\n", mPool[I].Address);
      return EFI_SUCCESS;
    }
  ++mBadFrees;
  Print("call: gSmst->SmmFreePool(0x%llx) -> Invalid Parameter\n", (UINT64)(UINTN)Buffer);
  return EFI_INVALID_PARAMETER;
}

// ---- SMM protocol database and notifications ----
struct ProtocolEntry {
  EFI_HANDLE Handle;
  EFI_GUID Guid;
  VOID *Interface;
};
ProtocolEntry mDatabase[32];
UINT32 mDatabaseCount;

struct Notification {
  EFI_GUID Guid;
  EFI_SMM_NOTIFY_FN Function;
  VOID *Registration;
  bool Active;
};
Notification mNotifications[16];
UINT32 mNotificationCount;
NotifyResult mLastNotify;

const char *GuidName(const EFI_GUID &G, char *Buffer) {
  static const struct {
    EFI_GUID Guid;
    const char *Name;
  } kNames[] = {{XELOR_SMM4V0_READY_PROTOCOL_GUID, "gXelorSmm4v0ReadyProtocolGuid"},
                {SMM_DEBUG_MESSAGE_PROTOCOL_GUID, "gSmmDebugMessageProtocolGuid"},
                {EFI_SMM_END_OF_DXE_PROTOCOL_GUID, "gEfiSmmEndOfDxeProtocolGuid"}};
  for (const auto &N : kNames)
    if (SameGuid(N.Guid, G)) return N.Name;
  return GuidText(G, Buffer);
}

EFI_STATUS Install(EFI_HANDLE *Handle, const EFI_GUID &Guid, VOID *Interface) {
  if (*Handle != nullptr) {
    bool Known = false;
    for (UINT32 I = 0; I < mDatabaseCount; ++I) {
      if (mDatabase[I].Handle != *Handle) continue;
      Known = true;
      if (SameGuid(mDatabase[I].Guid, Guid)) return EFI_INVALID_PARAMETER;
    }
    if (!Known) return EFI_INVALID_PARAMETER;
  }
  if (mDatabaseCount == ARRAY_SIZE(mDatabase)) return EFI_OUT_OF_RESOURCES;
  if (*Handle == nullptr) *Handle = SmmCoreAllocate(8);
  mDatabase[mDatabaseCount++] = {*Handle, Guid, Interface};

  // Notifications run now, inside the installation, with the database's copy of the GUID.
  EFI_GUID *Copy = (EFI_GUID *)SmmCoreAllocate(sizeof(EFI_GUID));
  *Copy = Guid;
  mLastNotify = {0, EFI_SUCCESS, true};
  for (UINT32 I = 0; I < mNotificationCount; ++I) {
    if (!mNotifications[I].Active || !SameGuid(mNotifications[I].Guid, Guid)) continue;
    EFI_STATUS Status = HarnessCallMsAbi((const VOID *)mNotifications[I].Function, (UINT64)(UINTN)Copy,
                                         (UINT64)(UINTN)Interface, (UINT64)(UINTN)*Handle);
    char Text[40];
    Print("notify: %s function 0x%llx -> 0x%llx (%s)\n", GuidName(Guid, Text),
          (UINT64)(UINTN)mNotifications[I].Function, Status, StatusName(Status));
    ++mLastNotify.Calls;
    mLastNotify.LastStatus = Status;
    if (Status != EFI_SUCCESS) mLastNotify.AllSucceeded = false;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                              VOID *Interface) {
  char Text[40];
  if (Handle == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) {
    Print("call: gSmst->SmmInstallProtocolInterface(bad arguments) -> Invalid Parameter\n");
    return EFI_INVALID_PARAMETER;
  }
  EFI_HANDLE Given = *Handle;
  EFI_STATUS Status = Install(Handle, *Protocol, Interface);
  Print("call: gSmst->SmmInstallProtocolInterface(handle 0x%llx, %s, 0x%llx) -> %s, handle 0x%llx\n",
        (UINT64)(UINTN)Given, GuidName(*Protocol, Text), (UINT64)(UINTN)Interface, StatusName(Status),
        (UINT64)(UINTN)*Handle);
  return Status;
}

EFI_STATUS EFIAPI SmmRegisterProtocolNotify(CONST EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                            VOID **Registration) {
  char Text[40];
  if (Protocol == nullptr || Registration == nullptr) return EFI_INVALID_PARAMETER;
  if (Function != nullptr) {
    if (mNotificationCount == ARRAY_SIZE(mNotifications)) return EFI_OUT_OF_RESOURCES;
    VOID *Token = SmmCoreAllocate(8);
    mNotifications[mNotificationCount++] = {*Protocol, Function, Token, true};
    *Registration = Token;
    Print("call: gSmst->SmmRegisterProtocolNotify(%s, 0x%llx) -> Success, registration 0x%llx\n",
          GuidName(*Protocol, Text), (UINT64)(UINTN)Function, (UINT64)(UINTN)Token);
    return EFI_SUCCESS;
  }
  for (UINT32 I = 0; I < mNotificationCount; ++I)
    if (mNotifications[I].Active && mNotifications[I].Registration == *Registration &&
        SameGuid(mNotifications[I].Guid, *Protocol)) {
      mNotifications[I].Active = false;
      Print("call: gSmst->SmmRegisterProtocolNotify(%s, NULL) -> Success (removed)\n", GuidName(*Protocol, Text));
      return EFI_SUCCESS;
    }
  Print("call: gSmst->SmmRegisterProtocolNotify(%s, NULL) -> Not Found\n", GuidName(*Protocol, Text));
  return EFI_NOT_FOUND;
}

UINT32 mLocateCalls;

EFI_STATUS EFIAPI SmmLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  ++mLocateCalls;
  *Interface = nullptr;
  if (Registration != nullptr) {
    // Walking a registration's new handles is a service this core does not offer.
    ++gUnexpectedCalls;
    Print("unexpected call: gSmst->SmmLocateProtocol with a registration\n");
    return EFI_NOT_FOUND;
  }
  for (UINT32 I = 0; I < mDatabaseCount; ++I)
    if (SameGuid(mDatabase[I].Guid, *Protocol)) {
      *Interface = mDatabase[I].Interface;
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

// ---- HOB lists ----
// Handoff HOB, the frequency GUID HOB when asked for, end HOB.
UINT64 BuildHobList(UINT8 *At, const Scenario &S) {
  auto *Handoff = (EFI_HOB_HANDOFF_INFO_TABLE *)At;
  UINT8 *P = At + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  if (S.FrequencyHob) {
    auto *Guid = (EFI_HOB_GUID_TYPE *)P;
    Guid->Header = {EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE) + sizeof(UINT64), 0};
    Guid->Name = kFrequencyHobGuid;
    __builtin_memcpy(P + sizeof(EFI_HOB_GUID_TYPE), &S.Frequency, sizeof(UINT64));
    P += sizeof(EFI_HOB_GUID_TYPE) + sizeof(UINT64);
  }
  auto *End = (EFI_HOB_GENERIC_HEADER *)P;
  *End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  Handoff->Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  Handoff->Version = 0x0009;
  Handoff->BootMode = 0;  // full configuration
  Handoff->EfiMemoryTop = kBootBase + kBootSize;
  Handoff->EfiMemoryBottom = kBootBase;
  Handoff->EfiFreeMemoryTop = kBootBase + kBootSize;
  Handoff->EfiFreeMemoryBottom = (UINT64)(UINTN)(P + sizeof(EFI_HOB_GENERIC_HEADER));
  Handoff->EfiEndOfHobList = (UINT64)(UINTN)End;
  return (UINT64)(UINTN)At;
}

template <typename Slot>
void Fill(Slot &S, unsigned Index) {
  S = (Slot)Unexpected::Functions[Index];
}

}  // namespace

VOID *SmmCoreAllocate(UINT64 Size) { return Allocate(mCoreNext, kSmmCoreBase + kSmmCoreSize, Size); }

void BuildFirmware(const Scenario &S, EFI_HANDLE *ImageHandle, EFI_SYSTEM_TABLE **SystemTable) {
  static const char16_t kVendor[] = u"Vantrel QEMU harness";

  auto *Bs = (EFI_BOOT_SERVICES *)BootAllocate(sizeof(EFI_BOOT_SERVICES));
  Bs->Hdr = {EFI_BOOT_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_BOOT_SERVICES), 0, 0};
  auto *BsSlots = (EFI_UNUSED_SERVICE *)((UINT8 *)Bs + sizeof(EFI_TABLE_HEADER));
  for (unsigned I = 0; I < EFI_BOOT_SERVICES_SLOT_COUNT; ++I) BsSlots[I] = Unexpected::Functions[kBootSlot + I];
  Bs->LocateProtocol = BootLocateProtocol;
  Bs->FreePool = BootFreePool;

  auto *Rt = (EFI_RUNTIME_SERVICES *)BootAllocate(sizeof(EFI_RUNTIME_SERVICES));
  Rt->Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  for (unsigned I = 0; I < 14; ++I) Rt->Services[I] = Unexpected::Functions[kRuntimeSlot + I];

  mSmmBase2 = (EFI_SMM_BASE2_PROTOCOL *)BootAllocate(sizeof(EFI_SMM_BASE2_PROTOCOL));
  Fill(mSmmBase2->InSmm, kProtocolSlot + 0);
  mSmmBase2->GetSmstLocation = SmmGetSmstLocation;
  mSmmAccess2 = (EFI_SMM_ACCESS2_PROTOCOL *)BootAllocate(sizeof(EFI_SMM_ACCESS2_PROTOCOL));
  Fill(mSmmAccess2->Open, kProtocolSlot + 1);
  Fill(mSmmAccess2->Close, kProtocolSlot + 2);
  Fill(mSmmAccess2->Lock, kProtocolSlot + 3);
  mSmmAccess2->GetCapabilities = SmmGetCapabilities;

  // The boot-time HOB list, published in the UEFI configuration table.
  mUefiHobList = BuildHobList((UINT8 *)BootAllocate(256), S);
  auto *UefiConfig = (EFI_CONFIGURATION_TABLE *)BootAllocate(sizeof(EFI_CONFIGURATION_TABLE));
  UefiConfig[0] = {kHobListGuid, (VOID *)(UINTN)mUefiHobList};

  auto *St = (EFI_SYSTEM_TABLE *)BootAllocate(sizeof(EFI_SYSTEM_TABLE));
  St->Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, 0x00020046, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  St->FirmwareVendor = (CHAR16 *)kVendor;
  St->FirmwareRevision = 0x00010000;
  St->RuntimeServices = Rt;
  St->BootServices = Bs;
  St->NumberOfTableEntries = 1;
  St->ConfigurationTable = UefiConfig;

  // The SMST and its configuration table live in SMRAM, with the SMM copy of the HOB list.
  mSmst = (EFI_SMM_SYSTEM_TABLE2 *)SmmCoreAllocate(sizeof(EFI_SMM_SYSTEM_TABLE2));
  mSmst->Hdr = {SMM_SMST_SIGNATURE, 0x00010046, sizeof(EFI_SMM_SYSTEM_TABLE2), 0, 0};
  mSmst->SmmFirmwareVendor = (CHAR16 *)kVendor;
  mSmst->SmmFirmwareRevision = 0x00010000;
  Fill(mSmst->SmmInstallConfigurationTable, kSmstSlot + 0);
  Fill(mSmst->SmmIo.Mem.Read, kSmstSlot + 1);
  Fill(mSmst->SmmIo.Mem.Write, kSmstSlot + 2);
  Fill(mSmst->SmmIo.Io.Read, kSmstSlot + 3);
  Fill(mSmst->SmmIo.Io.Write, kSmstSlot + 4);
  mSmst->SmmAllocatePool = SmmAllocatePool;
  mSmst->SmmFreePool = SmmFreePool;
  Fill(mSmst->SmmAllocatePages, kSmstSlot + 5);
  Fill(mSmst->SmmFreePages, kSmstSlot + 6);
  Fill(mSmst->SmmStartupThisAp, kSmstSlot + 7);
  mSmst->CurrentlyExecutingCpu = 0;
  mSmst->NumberOfCpus = 1;
  mSmst->SmmInstallProtocolInterface = SmmInstallProtocolInterface;
  Fill(mSmst->SmmUninstallProtocolInterface, kSmstSlot + 8);
  Fill(mSmst->SmmHandleProtocol, kSmstSlot + 9);
  mSmst->SmmRegisterProtocolNotify = SmmRegisterProtocolNotify;
  Fill(mSmst->SmmLocateHandle, kSmstSlot + 10);
  mSmst->SmmLocateProtocol = SmmLocateProtocol;
  Fill(mSmst->SmiManage, kSmstSlot + 11);
  Fill(mSmst->SmiHandlerRegister, kSmstSlot + 12);
  Fill(mSmst->SmiHandlerUnRegister, kSmstSlot + 13);
  auto *SmmConfig = (EFI_CONFIGURATION_TABLE *)SmmCoreAllocate(sizeof(EFI_CONFIGURATION_TABLE));
  mSmst->SmmConfigurationTable = SmmConfig;
  if (S.SmmHobList) {
    mSmmHobList = BuildHobList((UINT8 *)SmmCoreAllocate(256), S);
    SmmConfig[0] = {kHobListGuid, (VOID *)(UINTN)mSmmHobList};
    mSmst->NumberOfTableEntries = 1;
  }

  *ImageHandle = BootAllocate(8);
  *SystemTable = St;
}

EFI_STATUS SmmInstall(EFI_HANDLE *Handle, const EFI_GUID &Guid, VOID *Interface) {
  return Install(Handle, Guid, Interface);
}

NotifyResult LastNotifications() { return mLastNotify; }
UINT64 UefiHobList() { return mUefiHobList; }
UINT64 SmmHobList() { return mSmmHobList; }
EFI_SMM_SYSTEM_TABLE2 *Smst() { return mSmst; }

void ReportFirmware() {
  char Text[40];
  const EFI_GUID Marker = XELOR_SMM4V0_READY_PROTOCOL_GUID;
  bool MarkerFound = false;
  for (UINT32 I = 0; I < mDatabaseCount; ++I) {
    Print("database: handle 0x%llx %s interface 0x%llx\n", (UINT64)(UINTN)mDatabase[I].Handle,
          GuidName(mDatabase[I].Guid, Text), (UINT64)(UINTN)mDatabase[I].Interface);
    if (SameGuid(mDatabase[I].Guid, Marker)) {
      MarkerFound = true;
      Print("marker: present, interface %s, handle %s\n", mDatabase[I].Interface == nullptr ? "NULL" : "non-NULL",
            mDatabase[I].Handle == nullptr ? "NULL" : "new");
    }
  }
  if (!MarkerFound) Print("marker: absent\n");
  UINT32 Active = 0;
  for (UINT32 I = 0; I < mNotificationCount; ++I)
    if (mNotifications[I].Active) {
      ++Active;
      Print("notification: %s function 0x%llx\n", GuidName(mNotifications[I].Guid, Text),
            (UINT64)(UINTN)mNotifications[I].Function);
    }
  Print("notifications: %u\n", Active);
  UINT32 Live = 0;
  for (UINT32 I = 0; I < mPoolCount; ++I)
    if (mPool[I].Live) ++Live;
  Print("smm pool: %u allocations, %u outstanding, %u bad frees\n", mPoolCount, Live, mBadFrees);
  Print("boot FreePool calls: %u\n", mBootFreePoolCalls);
  Print("GetCapabilities calls: %u\n", mGetCapabilitiesCalls);
  Print("SmmLocateProtocol calls: %u\n", mLocateCalls);
  Print("unexpected calls: %u\n", gUnexpectedCalls);
}

}  // namespace harness
