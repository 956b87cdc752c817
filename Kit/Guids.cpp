// The GUID constants of the module, defined once.
#include "Guids.h"

extern "C" {
// Gives the GUIDs storage so lookups can pass their addresses; a C++ const stays local to its file
// unless first declared extern, even inside these braces.
CONST EFI_GUID gXelorSmm4v0ReadyProtocolGuid = XELOR_SMM4V0_READY_PROTOCOL_GUID;
CONST EFI_GUID gSmmDebugMessageProtocolGuid = SMM_DEBUG_MESSAGE_PROTOCOL_GUID;
CONST EFI_GUID gEfiHobListGuid = EFI_HOB_LIST_GUID;
CONST EFI_GUID gEfiSmmEndOfDxeProtocolGuid = EFI_SMM_END_OF_DXE_PROTOCOL_GUID;
CONST EFI_GUID gEfiSmmBase2ProtocolGuid = EFI_SMM_BASE2_PROTOCOL_GUID;
CONST EFI_GUID gEfiSmmAccess2ProtocolGuid = EFI_SMM_ACCESS2_PROTOCOL_GUID;
// Were this to differ from the HOB producer's value, AcpiTimerLibConstructor would find no match
// and measure the frequency instead.
CONST EFI_GUID gPerformanceCounterFrequencyHobGuid = PERFORMANCE_COUNTER_FREQUENCY_HOB_GUID;
}
