// HOB list access for SMM code.
#pragma once

#include "Uefi.h"

#ifdef __cplusplus
extern "C" {
#endif
NAMED_FUNCTION VOID *GetHobList(VOID);
NAMED_FUNCTION VOID *GetNextHob(UINT16 Type, CONST VOID *HobStart);
NAMED_FUNCTION VOID *GetNextGuidHob(CONST EFI_GUID *Guid, CONST VOID *HobStart);
NAMED_FUNCTION VOID *GetFirstGuidHob(CONST EFI_GUID *Guid);
NAMED_FUNCTION EFI_STATUS EFIAPI SmmHobLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
NAMED_FUNCTION EFI_STATUS EFIAPI SmmHobLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
NAMED_FUNCTION EFI_STATUS EFIAPI SmmHobLibEndOfDxeNotify(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
// Start-up is over: later lookups no longer search the UEFI configuration table, and
// without a registered End-of-DXE notification the boot list is dropped.
VOID SmmHobLibEndOfStartUp(VOID);
#ifdef __cplusplus
}
#endif
