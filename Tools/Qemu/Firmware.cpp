// The firmware the module sees: the firmware core run as it is on this machine
// (identity-mapped memory, notifications called directly), with every service slot led
// to an entry of its own that reports the call on the debug console.
#include "FirmwareCore/CallText.h"
#include "FirmwareCore/Firmware.h"
#include "FirmwareCore/HobList.h"
#include "FirmwareCore/Text.h"
#include "Guids.h"
#include "Harness.h"

namespace vantrel::qemu {

// Raised by Serve for each call the firmware core does not offer or refuses as unexpected;
// ReportFirmware prints the total.
UINT32 gUnexpectedCalls = 0;

namespace {

using FirmwareCore::Refusal;
using FirmwareCore::ServiceId;

const EFI_GUID kHobListGuid = EFI_HOB_LIST_GUID;
const EFI_GUID kFrequencyHobGuid = PERFORMANCE_COUNTER_FREQUENCY_HOB_GUID;

// Buffer is written only when the GUID has no known name. The result may point into it, so the
// buffer must outlive the use of the returned text.
const char *GuidName(const EFI_GUID &Guid, char (&Buffer)[FirmwareCore::kGuidTextSize]) {
  const char *Name = FirmwareCore::KnownGuidName(Guid);
  return Name != nullptr ? Name : FirmwareCore::GuidText(Guid, Buffer);
}

// What the firmware core needs from the machine it runs on. Memory is identity-mapped, so Map is a
// plain cast and ignores the length.
class MachineEnvironment : public FirmwareCore::Environment {
 public:
  void *Map(UINT64 Address, UINT64 Length) override { return (VOID *)(UINTN)Address; }
  UINT64 ServiceAddress(ServiceId Id) override;
  // Calls the function with the Microsoft calling convention and reports afterwards, so service
  // calls made inside the notification appear on the console before its own line. Protocol is the
  // address of a GUID, which is read again for the report.
  EFI_STATUS CallNotify(UINT64 Function, UINT64 Protocol, UINT64 Interface, UINT64 Handle) override {
    const EFI_STATUS Status = HarnessCallMsAbi((const VOID *)(UINTN)Function, Protocol, Interface, Handle);
    char Text[FirmwareCore::kGuidTextSize];
    Print("notify: %s function 0x%llx -> 0x%llx (%s)\n", GuidName(*(const EFI_GUID *)(UINTN)Protocol, Text), Function,
          Status, StatusName(Status));
    return Status;
  }
};

MachineEnvironment mEnvironment;
FirmwareCore::Firmware mFirmware;
UINT64 mUefiHobList;
UINT64 mSmmHobList;

// The machine's own numbers for what a call names.
class MachineNames : public FirmwareCore::CallNames {
 public:
  void Address(FirmwareCore::TextWriter &Out, UINT64 Address) override {
    if (Address == 0)
      Out.Add("NULL");
    else
      Out.Hex(Address);
  }
  void Function(FirmwareCore::TextWriter &Out, UINT64 Address) override { Out.Hex(Address); }
  void Handle(FirmwareCore::TextWriter &Out, UINT64 Handle) override { Out.Add(", handle ").Hex(Handle); }
};

// What a served call asked and got, in the firmware core's words.
void PrintCall(ServiceId Id, const UINT64 *A, UINT64 Given, EFI_STATUS Status) {
  const FirmwareCore::ServiceInfo &Info = FirmwareCore::Info(Id);
  char Text[512];
  FirmwareCore::TextWriter Out(Text, sizeof(Text));
  // Refused arguments are not described one by one; only the refusal is printed.
  if (mFirmware.LastRefusal() == Refusal::BadArguments) {
    Out.Add("(bad arguments) -> Invalid Parameter");
  } else {
    MachineNames Names;
    FirmwareCore::CallText(Out, Id, A, Given, Status, mEnvironment, Names);
  }
  Print("call: %s%s%s\n", FirmwareCore::TablePrefix(Info.Table), Info.Name, Out.Text());
}

// Every slot's entry: the firmware core serves what it offers, the rest is unexpected.
EFI_STATUS Serve(ServiceId Id, const UINT64 *A) {
  const FirmwareCore::ServiceInfo &Info = FirmwareCore::Info(Id);
  // Taken before the call is served, since serving it may write through the caller's pointers and
  // change what was passed in.
  const UINT64 Given = FirmwareCore::CallGiven(Id, A, mEnvironment);
  EFI_STATUS Status = EFI_UNSUPPORTED;
  // LastRefusal describes the latest call, so it is read only after Serve has run. A call the core
  // does not serve at all and one it refuses as unexpected are both counted and skip the normal
  // report.
  if (!mFirmware.Serve(Id, A, &Status) || mFirmware.LastRefusal() == Refusal::Unexpected) {
    ++gUnexpectedCalls;
    Print("unexpected call: %s%s%s\n", FirmwareCore::TablePrefix(Info.Table), Info.Name,
          mFirmware.LastRefusal() == Refusal::Unexpected ? " with a registration" : "");
    return Status;
  }
  PrintCall(Id, A, Given, Status);
  return Status;
}

// A service slot holds a bare function pointer that cannot say which service it stands for, so
// each Id gets its own instance. All take the maximum of six arguments; for a service with fewer,
// the surplus values are meaningless.
template <UINT32 Id>
EFI_STATUS EFIAPI ServiceEntry(UINT64 A0, UINT64 A1, UINT64 A2, UINT64 A3, UINT64 A4, UINT64 A5) {
  const UINT64 Args[FirmwareCore::kMaxServiceArgs] = {A0, A1, A2, A3, A4, A5};
  return Serve((ServiceId)Id, Args);
}
using ServiceEntryFn = EFI_STATUS(EFIAPI *)(UINT64, UINT64, UINT64, UINT64, UINT64, UINT64);
// The sequence built below instantiates this with 0 up to kServiceCount - 1, so Entries[Id] is
// ServiceEntry<Id> and the table follows the service count by itself.
template <typename T, T... Ids>
struct EntryTable {
  static constexpr ServiceEntryFn Entries[] = {&ServiceEntry<Ids>...};
};
using ServiceEntries = __make_integer_seq<EntryTable, UINT32, FirmwareCore::kServiceCount>;

UINT64 EntryAddress(UINT32 Id) { return (UINT64)(UINTN)ServiceEntries::Entries[Id]; }
// Each service has a fixed-size stub at its index, which PlaceBootCode fills; the assertion below
// keeps the last one inside the region.
UINT64 BootCodeAddress(UINT32 Id) { return kBootCodeBase + Id * kBootCodeEntrySize; }
static_assert(FirmwareCore::kServiceCount * kBootCodeEntrySize <= kBootCodeSize, "one page of boot-services code");

// What lies in SMRAM is called where it is; the rest through its jump in boot-services code.
UINT64 MachineEnvironment::ServiceAddress(ServiceId Id) {
  return FirmwareCore::Info(Id).Smram() ? EntryAddress((UINT32)Id) : BootCodeAddress((UINT32)Id);
}

// Handoff HOB (naming boot-services memory), the frequency GUID HOB when asked for, end HOB.
UINT64 PlaceHobList(const BootOptions &S, bool Smram) {
  // The writer is static and keeps its contents between calls, so it is reset first; otherwise the
  // SMM list would begin with the HOBs of the UEFI list.
  static FirmwareCore::HobListWriter Writer;
  Writer = FirmwareCore::HobListWriter();
  Writer.Handoff(kBootBase, kBootBase + kBootSize);
  if (S.FrequencyHob) Writer.Guid(kFrequencyHobGuid, &S.Frequency, sizeof(S.Frequency));
  Writer.End();
  // The size is known only after the end HOB is written, so the list is composed first, then
  // allocated from the pool of its side and placed there.
  const UINT64 List = Smram ? mFirmware.Smm.AllocateCore(Writer.Size(), 8) : mFirmware.Boot.Allocate(Writer.Size(), 8);
  if (List == 0 || Writer.Overflowed()) Fail("out of harness memory for a HOB list");
  Writer.Place((VOID *)(UINTN)List, List);
  return List;
}

}  // namespace

void PlaceBootCode() {
  for (UINT32 Id = 0; Id < FirmwareCore::kServiceCount; ++Id) {
    // jmp *0(%rip), then the target; int3 after it.
    UINT8 *Code = (UINT8 *)(UINTN)BootCodeAddress(Id);
    // The jump takes its target from the 8 bytes right after this 6-byte instruction, so it
    // reaches any 64-bit address. Together they use 14 bytes, which kBootCodeEntrySize must at
    // least hold.
    const UINT8 Jump[6] = {0xFF, 0x25, 0, 0, 0, 0};
    const UINT64 Target = EntryAddress(Id);
    __builtin_memcpy(Code, Jump, sizeof(Jump));
    __builtin_memcpy(Code + sizeof(Jump), &Target, sizeof(Target));
    __builtin_memset(Code + sizeof(Jump) + sizeof(Target), 0xCC, kBootCodeEntrySize - sizeof(Jump) - sizeof(Target));
  }
}

// Finds the service for an address, or nullptr. An entry function matches only at its first byte,
// while a boot-services stub matches anywhere within its slot.
const FirmwareCore::ServiceInfo *ServiceAt(UINT64 Address) {
  for (UINT32 Id = 0; Id < FirmwareCore::kServiceCount; ++Id) {
    const FirmwareCore::ServiceInfo &Info = FirmwareCore::Info((ServiceId)Id);
    if (Address == EntryAddress(Id) ||
        (!Info.Smram() && Address >= BootCodeAddress(Id) && Address < BootCodeAddress(Id) + kBootCodeEntrySize))
      return &Info;
  }
  return nullptr;
}

void BuildFirmware(const BootOptions &S, EFI_HANDLE *ImageHandle, EFI_SYSTEM_TABLE **SystemTable) {
  static const char16_t kVendor[] = u"Vantrel QEMU harness";
  FirmwareCore::BootLayout Layout = {};
  Layout.Memory = {kBootBase, kBootBase + kBootSize};
  Layout.SmramBase = kSmramBase;
  Layout.SmramSize = kSmramSize;
  Layout.SmramRanges = 1;
  Layout.Vendor = (UINT64)(UINTN)kVendor;
  Layout.Revision = 0x00010000;
  // This has to come first: the HOB lists below are allocated from the boot and SMM memory set up
  // here, and the configuration tables belong to the tables it builds.
  mFirmware.Build(mEnvironment, Layout, {kSmmCoreBase, kSmmCoreBase + kSmmCoreSize},
                  {kSmmPoolBase, kSmmPoolBase + kSmmPoolSize});

  // The boot-time HOB list in the UEFI configuration table; the SMM copy, when the
  // scenario has one, in the SMM configuration table.
  mUefiHobList = PlaceHobList(S, false);
  const EFI_CONFIGURATION_TABLE Uefi = {kHobListGuid, (VOID *)(UINTN)mUefiHobList};
  mFirmware.Boot.SetConfigurationTable(&Uefi, 1);
  // Without this option mSmmHobList is left untouched, so SmmHobList() returns 0 unless an earlier
  // build set it.
  if (S.SmmHobList) {
    mSmmHobList = PlaceHobList(S, true);
    const EFI_CONFIGURATION_TABLE Smm = {kHobListGuid, (VOID *)(UINTN)mSmmHobList};
    mFirmware.Smm.SetConfigurationTable(&Smm, 1);
  }

  *ImageHandle = (EFI_HANDLE)(UINTN)mFirmware.Boot.ImageHandle();
  *SystemTable = (EFI_SYSTEM_TABLE *)(UINTN)mFirmware.Boot.SystemTable();
}

// Handle is both input and output. The core works on a UINT64 copy, which is written back whether
// or not the installation succeeded.
EFI_STATUS SmmInstall(EFI_HANDLE *Handle, const EFI_GUID &Guid, VOID *Interface) {
  UINT64 Target = (UINT64)(UINTN)*Handle;
  const EFI_STATUS Status = mFirmware.Smm.Install(Guid, (UINT64)(UINTN)Interface, &Target);
  *Handle = (EFI_HANDLE)(UINTN)Target;
  return Status;
}

FirmwareCore::NotifyOutcome LastNotifications() { return mFirmware.Smm.LastNotifications(); }
UINT64 UefiHobList() { return mUefiHobList; }
UINT64 SmmHobList() { return mSmmHobList; }
EFI_SMM_SYSTEM_TABLE2 *Smst() { return (EFI_SMM_SYSTEM_TABLE2 *)(UINTN)mFirmware.Smm.Smst(); }

// Prints the end state of the firmware core: protocol database, marker, pending notifications,
// pool balance and call counts. It only reads, so it changes none of the numbers it reports.
void ReportFirmware() {
  char Text[FirmwareCore::kGuidTextSize];
  const EFI_GUID Marker = XELOR_SMM4V0_READY_PROTOCOL_GUID;
  const FirmwareCore::SmmCore &Smm = mFirmware.Smm;
  for (UINT32 I = 0; I < Smm.DatabaseCount(); ++I) {
    const FirmwareCore::ProtocolRecord &R = Smm.Database()[I];
    Print("database: handle 0x%llx (#%u) %s interface 0x%llx\n", R.Handle, R.HandleNumber, GuidName(R.Guid, Text),
          R.Interface);
  }
  // A marker with a null interface is still present; presence depends on the record being found,
  // not on its contents.
  if (const FirmwareCore::ProtocolRecord *R = Smm.Find(Marker))
    Print("marker: present, interface %s, handle %s\n", R->Interface == 0 ? "NULL" : "non-NULL",
          R->Handle == 0 ? "NULL" : "new");
  else
    Print("marker: absent\n");
  for (UINT32 I = 0; I < Smm.NotificationCount(); ++I)
    Print("notification: %s function 0x%llx\n", GuidName(Smm.Notifications()[I].Guid, Text),
          Smm.Notifications()[I].Function);
  Print("notifications: %u\n", Smm.NotificationCount());
  Print("smm pool: %u allocations, %u outstanding, %u bad frees\n", Smm.PoolAllocations(), Smm.PoolOutstanding(),
        Smm.PoolBadFrees());
  // These counts come from the core's own tally per service, while gUnexpectedCalls is kept by
  // Serve in this harness.
  Print("boot FreePool calls: %u\n", mFirmware.Calls(ServiceId::BsFreePool));
  Print("GetCapabilities calls: %u\n", mFirmware.Calls(ServiceId::SmmAccess2GetCapabilities));
  Print("SmmLocateProtocol calls: %u\n", mFirmware.Calls(ServiceId::SmmLocateProtocol));
  Print("unexpected calls: %u\n", gUnexpectedCalls);
}

}  // namespace vantrel::qemu
