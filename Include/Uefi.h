// UEFI and PI SMM tables and protocols, as far as the module touches them.
// Every layout is pinned with static_asserts taken from the public specifications.
#pragma once

#include "Base.h"

// The builtin yields a constant expression, which is what lets the static_asserts below check
// field offsets while compiling.
#define OFFSET_OF(Type, Field) __builtin_offsetof(Type, Field)

// Each value comes from its position, so an enumerator inserted or removed in the middle renumbers
// all that follow and changes the pool type the firmware receives.
typedef enum {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;
// Counting from 0, EfiRuntimeServicesData is the seventh name and so 6; the assert catches a shift
// before it. The size matters because the type is passed by value to firmware.
static_assert(sizeof(EFI_MEMORY_TYPE) == 4 && EfiRuntimeServicesData == 6, "EFI_MEMORY_TYPE");

typedef enum { EFI_NATIVE_INTERFACE } EFI_INTERFACE_TYPE;
static_assert(sizeof(EFI_INTERFACE_TYPE) == 4, "EFI_INTERFACE_TYPE");

// Common start of the boot, runtime, system and SMM tables. Its 8 + 4 * 4 = 24 bytes put the first
// member after it at 0x18, as the offset checks of those tables expect.
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER");
static_assert(OFFSET_OF(EFI_TABLE_HEADER, Revision) == 8 && OFFSET_OF(EFI_TABLE_HEADER, HeaderSize) == 12 &&
                  OFFSET_OF(EFI_TABLE_HEADER, CRC32) == 16 && OFFSET_OF(EFI_TABLE_HEADER, Reserved) == 20,
              "EFI_TABLE_HEADER fields");

// Values for the 64-bit Signature field of EFI_TABLE_HEADER. The SMM one fits in the low 32 bits,
// so a comparison still has to cover the whole field.
#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ULL
#define EFI_BOOT_SERVICES_SIGNATURE 0x56524553544F4F42ULL
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544E5552ULL
#define SMM_SMST_SIGNATURE 0x54534D53ULL

// One entry of a GUID-keyed array. The array has no terminator of its own; its length is the
// NumberOfTableEntries stored beside the pointer in the owning table.
typedef struct {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
} EFI_CONFIGURATION_TABLE;
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24 && OFFSET_OF(EFI_CONFIGURATION_TABLE, VendorTable) == 16,
              "EFI_CONFIGURATION_TABLE");

// Shared by the boot services and SMM tables, so a block must go back to the table it came from.
// EFIAPI has to stay in these types: the calls cross into firmware, and another calling convention
// would put arguments where the callee does not look for them.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
// Handle is passed by address because the service can write to it: a null handle value on entry
// asks for a new handle, which is stored back.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
// The interface is returned through the last parameter, so the status has to be checked before
// that pointer is used.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
// Slots the module never calls are typed generically; the layout is what matters.
typedef EFI_STATUS(EFIAPI *EFI_UNUSED_SERVICE)(VOID);

// The firmware fills this table, so the order of members is a binary contract. Each slot is 8
// bytes, and the slot with zero-based index n lies at 0x18 + 8 * n: AllocatePool has index 5 and
// lands at 0x40. Removing a slot that looks unused would make every later call go through the
// wrong pointer.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_UNUSED_SERVICE RaiseTPL;
  EFI_UNUSED_SERVICE RestoreTPL;
  EFI_UNUSED_SERVICE AllocatePages;
  EFI_UNUSED_SERVICE FreePages;
  EFI_UNUSED_SERVICE GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_UNUSED_SERVICE CreateEvent;
  EFI_UNUSED_SERVICE SetTimer;
  EFI_UNUSED_SERVICE WaitForEvent;
  EFI_UNUSED_SERVICE SignalEvent;
  EFI_UNUSED_SERVICE CloseEvent;
  EFI_UNUSED_SERVICE CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_UNUSED_SERVICE ReinstallProtocolInterface;
  EFI_UNUSED_SERVICE UninstallProtocolInterface;
  EFI_UNUSED_SERVICE HandleProtocol;
  // A data pointer rather than a service, yet it still takes a slot: index 17 at 0xA0, which keeps
  // RegisterProtocolNotify at 0xA8.
  VOID *Reserved;
  EFI_UNUSED_SERVICE RegisterProtocolNotify;
  EFI_UNUSED_SERVICE LocateHandle;
  EFI_UNUSED_SERVICE LocateDevicePath;
  EFI_UNUSED_SERVICE InstallConfigurationTable;
  EFI_UNUSED_SERVICE LoadImage;
  EFI_UNUSED_SERVICE StartImage;
  EFI_UNUSED_SERVICE Exit;
  EFI_UNUSED_SERVICE UnloadImage;
  EFI_UNUSED_SERVICE ExitBootServices;
  EFI_UNUSED_SERVICE GetNextMonotonicCount;
  EFI_UNUSED_SERVICE Stall;
  EFI_UNUSED_SERVICE SetWatchdogTimer;
  EFI_UNUSED_SERVICE ConnectController;
  EFI_UNUSED_SERVICE DisconnectController;
  EFI_UNUSED_SERVICE OpenProtocol;
  EFI_UNUSED_SERVICE CloseProtocol;
  EFI_UNUSED_SERVICE OpenProtocolInformation;
  EFI_UNUSED_SERVICE ProtocolsPerHandle;
  EFI_UNUSED_SERVICE LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_UNUSED_SERVICE InstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE UninstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE CalculateCrc32;
  EFI_UNUSED_SERVICE CopyMem;
  EFI_UNUSED_SERVICE SetMem;
  EFI_UNUSED_SERVICE CreateEventEx;
} EFI_BOOT_SERVICES;
// 24 header bytes plus 44 slots of 8 bytes give 376, or 0x178. The size check notices an added or
// lost slot, while the offset checks below notice some that merely moved.
static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178, "EFI_BOOT_SERVICES");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, RaiseTPL) == 0x18 && OFFSET_OF(EFI_BOOT_SERVICES, AllocatePool) == 0x40 &&
                  OFFSET_OF(EFI_BOOT_SERVICES, FreePool) == 0x48 &&
                  OFFSET_OF(EFI_BOOT_SERVICES, InstallProtocolInterface) == 0x80 &&
                  OFFSET_OF(EFI_BOOT_SERVICES, Reserved) == 0xA0 &&
                  OFFSET_OF(EFI_BOOT_SERVICES, LocateProtocol) == 0x140 &&
                  OFFSET_OF(EFI_BOOT_SERVICES, CreateEventEx) == 0x170,
              "EFI_BOOT_SERVICES slots");
// Counts every pointer-sized slot after the header, the Reserved one included, so it is one more
// than the number of callable services.
#define EFI_BOOT_SERVICES_SLOT_COUNT 44

// The array stands for 14 pointer slots: 24 + 14 * 8 = 136, or 0x88.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_UNUSED_SERVICE Services[14];  // GetTime .. QueryVariableInfo; the module only keeps the pointer
} EFI_RUNTIME_SERVICES;
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 0x88, "EFI_RUNTIME_SERVICES");

typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Four bytes at 0x20; the compiler pads up to 0x28 so that the handle after it is 8-byte
  // aligned. The ConsoleInHandle check pins that gap.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  VOID *ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  // Number of elements in ConfigurationTable, and the only bound for a walk over it.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
} EFI_SYSTEM_TABLE;
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120, "EFI_SYSTEM_TABLE");
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, FirmwareVendor) == 0x18 &&
                  OFFSET_OF(EFI_SYSTEM_TABLE, FirmwareRevision) == 0x20 &&
                  OFFSET_OF(EFI_SYSTEM_TABLE, ConsoleInHandle) == 0x28 &&
                  OFFSET_OF(EFI_SYSTEM_TABLE, RuntimeServices) == 0x58 &&
                  OFFSET_OF(EFI_SYSTEM_TABLE, BootServices) == 0x60 &&
                  OFFSET_OF(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 0x68 &&
                  OFFSET_OF(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x70,
              "EFI_SYSTEM_TABLE fields");

// ---- PI SMM ----

typedef EFI_STATUS(EFIAPI *EFI_SMM_NOTIFY_FN)(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
// SmmHobLibEndOfDxeNotify in HobLib.h has the EFI_SMM_NOTIFY_FN signature and can be passed as
// Function. Registration receives a token that identifies the registration.
typedef EFI_STATUS(EFIAPI *EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(CONST EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                                             VOID **Registration);

// A read and write pair of 16 bytes, used once for memory and once for I/O ports below.
typedef struct {
  EFI_UNUSED_SERVICE Read;
  EFI_UNUSED_SERVICE Write;
} EFI_SMM_IO_ACCESS2;

typedef struct {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
} EFI_SMM_CPU_IO2_PROTOCOL;
// This size feeds directly into the SMM system table, which holds the structure by value.
static_assert(sizeof(EFI_SMM_CPU_IO2_PROTOCOL) == 32, "EFI_SMM_CPU_IO2_PROTOCOL");

// As with the boot services, member order is fixed by the firmware that provides the table. Pool
// and protocol services here belong to SMM and are separate from those of the boot services table.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  // Four bytes of padding follow, bringing SmmInstallConfigurationTable to 0x28.
  UINT32 SmmFirmwareRevision;
  EFI_UNUSED_SERVICE SmmInstallConfigurationTable;
  // Embedded, not pointed to: it fills 0x30 to 0x4F, so SmmAllocatePool starts at 0x50. Turning it
  // into a pointer would move every later member down by 24 bytes.
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_ALLOCATE_POOL SmmAllocatePool;
  EFI_FREE_POOL SmmFreePool;
  EFI_UNUSED_SERVICE SmmAllocatePages;
  EFI_UNUSED_SERVICE SmmFreePages;
  EFI_UNUSED_SERVICE SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  // This and CpuSaveState are parallel arrays with one element per CPU, so an index must stay
  // below NumberOfCpus.
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;
  // Bounds SmmConfigurationTable only; the UEFI system table keeps its own count and list.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;
  EFI_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_UNUSED_SERVICE SmmUninstallProtocolInterface;
  EFI_UNUSED_SERVICE SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  EFI_UNUSED_SERVICE SmmLocateHandle;
  EFI_LOCATE_PROTOCOL SmmLocateProtocol;
  EFI_UNUSED_SERVICE SmiManage;
  EFI_UNUSED_SERVICE SmiHandlerRegister;
  EFI_UNUSED_SERVICE SmiHandlerUnRegister;
} EFI_SMM_SYSTEM_TABLE2;
// The last slot starts at 0xE8 and is 8 bytes long, which gives 0xF0.
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 0xF0, "EFI_SMM_SYSTEM_TABLE2");
static_assert(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareVendor) == 0x18 &&
                  OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 0x28 &&
                  OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 0x30 &&
                  OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 0x50 &&
                  OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmFreePool) == 0x58 &&
                  OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu) == 0x78 &&
                  OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, NumberOfCpus) == 0x80 &&
                  OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries) == 0x98 &&
                  OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable) == 0xA0 &&
                  OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 0xA8 &&
                  OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 0xC0 &&
                  OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 0xD0 &&
                  OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister) == 0xE8,
              "EFI_SMM_SYSTEM_TABLE2 fields");

// Named ahead of its body because the function types below take a pointer to it and the structure
// in turn holds those function types.
typedef struct _EFI_SMM_BASE2_PROTOCOL EFI_SMM_BASE2_PROTOCOL;
// The answer is written to InSmram; the returned status only tells whether the query itself
// worked.
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSIDE_OUT2)(CONST EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);
// Smst receives a pointer to the SMM system table, not a copy of it.
typedef EFI_STATUS(EFIAPI *EFI_SMM_GET_SMST_LOCATION2)(CONST EFI_SMM_BASE2_PROTOCOL *This,
                                                       EFI_SMM_SYSTEM_TABLE2 **Smst);
struct _EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};
static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 16 && OFFSET_OF(EFI_SMM_BASE2_PROTOCOL, GetSmstLocation) == 8,
              "EFI_SMM_BASE2_PROTOCOL");

// One SMRAM region, with its start given both as a physical address and as the CPU sees it. The
// size is in bytes and the end is exclusive: a start of 0x7F000000 and a size of 0x800000 cover
// addresses up to 0x7F7FFFFF.
typedef struct {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
} EFI_SMRAM_DESCRIPTOR;
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32 && OFFSET_OF(EFI_SMRAM_DESCRIPTOR, CpuStart) == 8 &&
                  OFFSET_OF(EFI_SMRAM_DESCRIPTOR, PhysicalSize) == 16 &&
                  OFFSET_OF(EFI_SMRAM_DESCRIPTOR, RegionState) == 24,
              "EFI_SMRAM_DESCRIPTOR");

typedef struct _EFI_SMM_ACCESS2_PROTOCOL EFI_SMM_ACCESS2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_OPEN2)(EFI_SMM_ACCESS2_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SMM_CLOSE2)(EFI_SMM_ACCESS2_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SMM_LOCK2)(EFI_SMM_ACCESS2_PROTOCOL *This);
// SmramMapSize counts bytes, not descriptors, and is both input and output: a call with too small
// a buffer fails and stores the size needed. Dividing by the 32-byte descriptor gives the count,
// so 128 bytes mean 4 ranges.
typedef EFI_STATUS(EFIAPI *EFI_SMM_CAPABILITIES2)(CONST EFI_SMM_ACCESS2_PROTOCOL *This, UINTN *SmramMapSize,
                                                  EFI_SMRAM_DESCRIPTOR *SmramMap);
struct _EFI_SMM_ACCESS2_PROTOCOL {
  EFI_SMM_OPEN2 Open;
  EFI_SMM_CLOSE2 Close;
  EFI_SMM_LOCK2 Lock;
  EFI_SMM_CAPABILITIES2 GetCapabilities;
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
// Four pointers and two one-byte flags take 34 bytes; 8-byte alignment rounds the structure up to
// 40. The flags are checked singly because a wider BOOLEAN would move OpenState.
static_assert(sizeof(EFI_SMM_ACCESS2_PROTOCOL) == 40 && OFFSET_OF(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities) == 0x18 &&
                  OFFSET_OF(EFI_SMM_ACCESS2_PROTOCOL, LockState) == 0x20 &&
                  OFFSET_OF(EFI_SMM_ACCESS2_PROTOCOL, OpenState) == 0x21,
              "EFI_SMM_ACCESS2_PROTOCOL");

// Platform debug message protocol, provided by another SMM component. Slots get only
// their own arguments, never the record itself.
typedef VOID(EFIAPI *SMM_DEBUG_MESSAGE_WRITE)(CONST CHAR8 *Message, UINTN Length);
typedef EFI_STATUS(EFIAPI *SMM_DEBUG_MESSAGE_REPORT_CHECKPOINT)(UINT8 Code, UINT64 Value);
// Returns the mask directly with no status, so the call has no separate way to report a failure.
typedef UINT32(EFIAPI *SMM_DEBUG_MESSAGE_GET_LEVEL_MASK)(UINT8 Index);
typedef struct {
  SMM_DEBUG_MESSAGE_WRITE WriteMessage;
  // Holds 0x08 to 0x1F so that ReportCheckpoint stays at 0x20.
  VOID *Reserved[3];
  SMM_DEBUG_MESSAGE_REPORT_CHECKPOINT ReportCheckpoint;
  SMM_DEBUG_MESSAGE_GET_LEVEL_MASK GetLevelMask;
} SMM_DEBUG_MESSAGE_PROTOCOL;
static_assert(OFFSET_OF(SMM_DEBUG_MESSAGE_PROTOCOL, WriteMessage) == 0x00 &&
                  OFFSET_OF(SMM_DEBUG_MESSAGE_PROTOCOL, ReportCheckpoint) == 0x20 &&
                  OFFSET_OF(SMM_DEBUG_MESSAGE_PROTOCOL, GetLevelMask) == 0x28 &&
                  sizeof(SMM_DEBUG_MESSAGE_PROTOCOL) == 0x30,
              "SMM_DEBUG_MESSAGE_PROTOCOL");

// ---- HOBs ----

#define EFI_HOB_TYPE_HANDOFF 0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION 0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR 0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
#define EFI_HOB_TYPE_FV 0x0005
#define EFI_HOB_TYPE_CPU 0x0006
// An entry of this type still has a valid HobLength, so a walk steps over it like over any other.
#define EFI_HOB_TYPE_UNUSED 0xFFFE
// Marks the end of the list. A walk has to test for it before stepping on, since nothing after
// this entry belongs to the list.
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

// Starts every HOB. HobLength covers the whole entry including these 8 bytes, so the next HOB lies
// at the current address plus HobLength. A length of 0 would keep a walk in place forever, and the
// 16-bit field limits one HOB to less than 64 KiB.
typedef struct {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8 && OFFSET_OF(EFI_HOB_GENERIC_HEADER, HobLength) == 2 &&
                  OFFSET_OF(EFI_HOB_GENERIC_HEADER, Reserved) == 4,
              "EFI_HOB_GENERIC_HEADER");

// The first HOB of a list, describing the memory handed over. The size is 8 header bytes, two
// 4-byte fields and five 8-byte addresses: 8 + 8 + 40 = 56.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  // Holds an address as an integer, so it needs a cast before it can be used as a pointer.
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56 && OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, Version) == 8 &&
                  OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 0x10 &&
                  OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 0x30,
              "EFI_HOB_HANDOFF_INFO_TABLE");

// The fixed part of a GUID extension HOB. Its data begins 24 bytes in and has HobLength - 24
// bytes: a HobLength of 40 leaves 16. That length includes any padding added to align the next
// HOB, so it can exceed what the producer stored.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  // Producer data follows.
} EFI_HOB_GUID_TYPE;
// Code that finds the data by adding sizeof to the HOB address depends on this being exactly 24.
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24 && OFFSET_OF(EFI_HOB_GUID_TYPE, Name) == 8, "EFI_HOB_GUID_TYPE");
