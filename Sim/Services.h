// Every service the simulated firmware offers the module, by table and slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantrel::sim {

#define VANTREL_SERVICES(X)                                                                        \
  /* boot services, in table order */                                                              \
  X(BsRaiseTPL, 1) X(BsRestoreTPL, 1) X(BsAllocatePages, 4) X(BsFreePages, 2) X(BsGetMemoryMap, 5) \
  X(BsAllocatePool, 3) X(BsFreePool, 1) X(BsCreateEvent, 5) X(BsSetTimer, 3) X(BsWaitForEvent, 3)  \
  X(BsSignalEvent, 1) X(BsCloseEvent, 1) X(BsCheckEvent, 1) X(BsInstallProtocolInterface, 4)       \
  X(BsReinstallProtocolInterface, 4) X(BsUninstallProtocolInterface, 3) X(BsHandleProtocol, 3)     \
  X(BsReserved, 0) X(BsRegisterProtocolNotify, 3) X(BsLocateHandle, 5) X(BsLocateDevicePath, 3)    \
  X(BsInstallConfigurationTable, 2) X(BsLoadImage, 6) X(BsStartImage, 3) X(BsExit, 4)              \
  X(BsUnloadImage, 1) X(BsExitBootServices, 2) X(BsGetNextMonotonicCount, 1) X(BsStall, 1)         \
  X(BsSetWatchdogTimer, 4) X(BsConnectController, 4) X(BsDisconnectController, 3)                  \
  X(BsOpenProtocol, 6) X(BsCloseProtocol, 4) X(BsOpenProtocolInformation, 4)                       \
  X(BsProtocolsPerHandle, 3) X(BsLocateHandleBuffer, 5) X(BsLocateProtocol, 3)                     \
  X(BsInstallMultipleProtocolInterfaces, 6) X(BsUninstallMultipleProtocolInterfaces, 6)            \
  X(BsCalculateCrc32, 3) X(BsCopyMem, 3) X(BsSetMem, 3) X(BsCreateEventEx, 6)                      \
  /* runtime services: the module only keeps the pointer */                                        \
  X(RtGetTime, 2) X(RtSetTime, 1) X(RtGetWakeupTime, 3) X(RtSetWakeupTime, 2)                      \
  X(RtSetVirtualAddressMap, 4) X(RtConvertPointer, 2) X(RtGetVariable, 5)                          \
  X(RtGetNextVariableName, 3) X(RtSetVariable, 5) X(RtGetNextHighMonotonicCount, 1)                \
  X(RtResetSystem, 4) X(RtUpdateCapsule, 3) X(RtQueryCapsuleCapabilities, 4)                       \
  X(RtQueryVariableInfo, 4)                                                                        \
  /* SMM system table function slots, in table order */                                            \
  X(SmmInstallConfigurationTable, 4) X(SmmIoMemRead, 5) X(SmmIoMemWrite, 5) X(SmmIoIoRead, 5)      \
  X(SmmIoIoWrite, 5) X(SmmAllocatePool, 3) X(SmmFreePool, 1) X(SmmAllocatePages, 4)                \
  X(SmmFreePages, 2) X(SmmStartupThisAp, 3) X(SmmInstallProtocolInterface, 4)                      \
  X(SmmUninstallProtocolInterface, 3) X(SmmHandleProtocol, 3) X(SmmRegisterProtocolNotify, 3)      \
  X(SmmLocateHandle, 5) X(SmmLocateProtocol, 3) X(SmiManage, 4) X(SmiHandlerRegister, 3)           \
  X(SmiHandlerUnRegister, 1)                                                                       \
  /* SMM Base2 and SMM Access2 (DXE protocols) */                                                  \
  X(SmmBase2InSmm, 2) X(SmmBase2GetSmstLocation, 2) X(SmmAccess2Open, 1) X(SmmAccess2Close, 1)     \
  X(SmmAccess2Lock, 1) X(SmmAccess2GetCapabilities, 3)                                             \
  /* platform debug message protocol (another SMM component) */                                    \
  X(DbgWriteMessage, 2) X(DbgSlot08, 0) X(DbgSlot10, 0) X(DbgSlot18, 0) X(DbgReportCheckpoint, 2)  \
  X(DbgGetLevelMask, 1)

enum class ServiceId : uint16_t {
#define X(name, args) name,
  VANTREL_SERVICES(X)
#undef X
      Count
};
constexpr size_t kServiceCount = size_t(ServiceId::Count);
constexpr size_t kMaxServiceArgs = 6;

struct ServiceInfo {
  const char *name;  // without the table prefix, as firmware people name it
  int args;
  bool smram;        // entry point lies in SMRAM (SMM core, SMM components)
};
const ServiceInfo &Info(ServiceId id);
// Looks a service up by its name ("SmmInstallProtocolInterface", "LocateProtocol", ...).
bool FindService(const std::string &name, ServiceId &id);

}  // namespace vantrel::sim
