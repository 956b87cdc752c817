// Every service slot the firmware offers a module: its table, its name, its argument
// count and its byte offset in the table. One list gives the slot layout the tables are
// built from, the names traces and fault injection use, and the service identifiers.
#pragma once

#include "Base.h"

namespace FirmwareCore {

// The table (or protocol record) a slot belongs to.
enum class ServiceTable : UINT8 { Boot, Runtime, Smm, SmmBase2, SmmAccess2, DebugMessage };

// X(table, name, arguments, offset in the table)
// clang-format off
#define FIRMWARE_CORE_SERVICES(X)                                                                            \
  /* boot services, in table order */                                                                        \
  X(Boot, RaiseTPL, 1, 0x18) X(Boot, RestoreTPL, 1, 0x20) X(Boot, AllocatePages, 4, 0x28)                    \
  X(Boot, FreePages, 2, 0x30) X(Boot, GetMemoryMap, 5, 0x38) X(Boot, AllocatePool, 3, 0x40)                  \
  X(Boot, FreePool, 1, 0x48) X(Boot, CreateEvent, 5, 0x50) X(Boot, SetTimer, 3, 0x58)                        \
  X(Boot, WaitForEvent, 3, 0x60) X(Boot, SignalEvent, 1, 0x68) X(Boot, CloseEvent, 1, 0x70)                  \
  X(Boot, CheckEvent, 1, 0x78) X(Boot, InstallProtocolInterface, 4, 0x80)                                    \
  X(Boot, ReinstallProtocolInterface, 4, 0x88) X(Boot, UninstallProtocolInterface, 3, 0x90)                  \
  X(Boot, HandleProtocol, 3, 0x98) X(Boot, Reserved, 0, 0xA0) X(Boot, RegisterProtocolNotify, 3, 0xA8)       \
  X(Boot, LocateHandle, 5, 0xB0) X(Boot, LocateDevicePath, 3, 0xB8) X(Boot, InstallConfigurationTable, 2, 0xC0) \
  X(Boot, LoadImage, 6, 0xC8) X(Boot, StartImage, 3, 0xD0) X(Boot, Exit, 4, 0xD8) X(Boot, UnloadImage, 1, 0xE0) \
  X(Boot, ExitBootServices, 2, 0xE8) X(Boot, GetNextMonotonicCount, 1, 0xF0) X(Boot, Stall, 1, 0xF8)         \
  X(Boot, SetWatchdogTimer, 4, 0x100) X(Boot, ConnectController, 4, 0x108)                                   \
  X(Boot, DisconnectController, 3, 0x110) X(Boot, OpenProtocol, 6, 0x118) X(Boot, CloseProtocol, 4, 0x120)   \
  X(Boot, OpenProtocolInformation, 4, 0x128) X(Boot, ProtocolsPerHandle, 3, 0x130)                           \
  X(Boot, LocateHandleBuffer, 5, 0x138) X(Boot, LocateProtocol, 3, 0x140)                                    \
  X(Boot, InstallMultipleProtocolInterfaces, 6, 0x148) X(Boot, UninstallMultipleProtocolInterfaces, 6, 0x150) \
  X(Boot, CalculateCrc32, 3, 0x158) X(Boot, CopyMem, 3, 0x160) X(Boot, SetMem, 3, 0x168)                     \
  X(Boot, CreateEventEx, 6, 0x170)                                                                           \
  /* runtime services: the module only keeps the pointer */                                                  \
  X(Runtime, GetTime, 2, 0x18) X(Runtime, SetTime, 1, 0x20) X(Runtime, GetWakeupTime, 3, 0x28)               \
  X(Runtime, SetWakeupTime, 2, 0x30) X(Runtime, SetVirtualAddressMap, 4, 0x38)                               \
  X(Runtime, ConvertPointer, 2, 0x40) X(Runtime, GetVariable, 5, 0x48) X(Runtime, GetNextVariableName, 3, 0x50) \
  X(Runtime, SetVariable, 5, 0x58) X(Runtime, GetNextHighMonotonicCount, 1, 0x60)                            \
  X(Runtime, ResetSystem, 4, 0x68) X(Runtime, UpdateCapsule, 3, 0x70)                                        \
  X(Runtime, QueryCapsuleCapabilities, 4, 0x78) X(Runtime, QueryVariableInfo, 4, 0x80)                       \
  /* SMM system table function slots, in table order */                                                      \
  X(Smm, SmmInstallConfigurationTable, 4, 0x28) X(Smm, SmmIoMemRead, 5, 0x30) X(Smm, SmmIoMemWrite, 5, 0x38) \
  X(Smm, SmmIoIoRead, 5, 0x40) X(Smm, SmmIoIoWrite, 5, 0x48) X(Smm, SmmAllocatePool, 3, 0x50)                \
  X(Smm, SmmFreePool, 1, 0x58) X(Smm, SmmAllocatePages, 4, 0x60) X(Smm, SmmFreePages, 2, 0x68)               \
  X(Smm, SmmStartupThisAp, 3, 0x70) X(Smm, SmmInstallProtocolInterface, 4, 0xA8)                             \
  X(Smm, SmmUninstallProtocolInterface, 3, 0xB0) X(Smm, SmmHandleProtocol, 3, 0xB8)                          \
  X(Smm, SmmRegisterProtocolNotify, 3, 0xC0) X(Smm, SmmLocateHandle, 5, 0xC8)                                \
  X(Smm, SmmLocateProtocol, 3, 0xD0) X(Smm, SmiManage, 4, 0xD8) X(Smm, SmiHandlerRegister, 3, 0xE0)          \
  X(Smm, SmiHandlerUnRegister, 1, 0xE8)                                                                      \
  /* SMM Base2 and SMM Access2 (DXE protocols) */                                                            \
  X(SmmBase2, InSmm, 2, 0x00) X(SmmBase2, GetSmstLocation, 2, 0x08) X(SmmAccess2, Open, 1, 0x00)             \
  X(SmmAccess2, Close, 1, 0x08) X(SmmAccess2, Lock, 1, 0x10) X(SmmAccess2, GetCapabilities, 3, 0x18)         \
  /* platform debug message protocol (another SMM component) */                                              \
  X(DebugMessage, WriteMessage, 2, 0x00) X(DebugMessage, Slot08, 0, 0x08) X(DebugMessage, Slot10, 0, 0x10)   \
  X(DebugMessage, Slot18, 0, 0x18) X(DebugMessage, ReportCheckpoint, 2, 0x20)                                \
  X(DebugMessage, GetLevelMask, 1, 0x28)
// clang-format on

// Identifiers carry the table's prefix; names are as firmware people say them: boot
// and runtime services bare, protocol members qualified by their protocol.
#define FIRMWARE_CORE_SERVICE_ID_Boot(Name) Bs##Name
#define FIRMWARE_CORE_SERVICE_ID_Runtime(Name) Rt##Name
#define FIRMWARE_CORE_SERVICE_ID_Smm(Name) Name
#define FIRMWARE_CORE_SERVICE_ID_SmmBase2(Name) SmmBase2##Name
#define FIRMWARE_CORE_SERVICE_ID_SmmAccess2(Name) SmmAccess2##Name
#define FIRMWARE_CORE_SERVICE_ID_DebugMessage(Name) Dbg##Name
#define FIRMWARE_CORE_SERVICE_PREFIX_Boot ""
#define FIRMWARE_CORE_SERVICE_PREFIX_Runtime ""
#define FIRMWARE_CORE_SERVICE_PREFIX_Smm ""
#define FIRMWARE_CORE_SERVICE_PREFIX_SmmBase2 "SmmBase2."
#define FIRMWARE_CORE_SERVICE_PREFIX_SmmAccess2 "SmmAccess2."
#define FIRMWARE_CORE_SERVICE_PREFIX_DebugMessage "DebugMessage."

enum class ServiceId : UINT16 {
#define X(Table, Name, Args, Offset) FIRMWARE_CORE_SERVICE_ID_##Table(Name),
  FIRMWARE_CORE_SERVICES(X)
#undef X
      Count
};
inline constexpr UINT32 kServiceCount = (UINT32)ServiceId::Count;
inline constexpr UINT32 kMaxServiceArgs = 6;

struct ServiceInfo {
  const char *Name;
  ServiceTable Table;
  UINT8 Args;
  UINT16 Offset;  // byte offset of the slot in its table or protocol record
  // The entry point lies in SMRAM (SMM core, SMM components).
  constexpr bool Smram() const { return Table == ServiceTable::Smm || Table == ServiceTable::DebugMessage; }
};

inline constexpr ServiceInfo kServices[] = {
#define X(Table, Name, Args, Offset) {FIRMWARE_CORE_SERVICE_PREFIX_##Table #Name, ServiceTable::Table, Args, Offset},
    FIRMWARE_CORE_SERVICES(X)
#undef X
};
static_assert(sizeof(kServices) / sizeof(kServices[0]) == kServiceCount, "one entry per service");

inline constexpr const ServiceInfo &Info(ServiceId Id) { return kServices[(UINT32)Id]; }

// Looks a service up by its name ("SmmInstallProtocolInterface", "LocateProtocol", ...).
bool FindService(const char *Name, ServiceId *Id);

// How the firmware's own code names a table ("gBS->", "gRT->", "gSmst->", "" for records).
const char *TablePrefix(ServiceTable Table);

}  // namespace FirmwareCore
