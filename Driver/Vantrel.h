// The module's own work: publish the marker protocol.
#pragma once

#include "Uefi.h"

#ifdef __cplusplus
extern "C" {
#endif
NAMED_FUNCTION EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
NAMED_FUNCTION VOID EFIAPI RunLibraryConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Returns the status ExitModuleEntry recorded, after the jump back.
EFI_STATUS EFIAPI RunModuleEntryPoints(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Leaves through LongJump, so RunModuleEntryPoints must have set the jump buffer and still be on
// the stack.
VOID EFIAPI ExitModuleEntry(EFI_STATUS Status) __attribute__((noreturn));
// ImageEntryPoint calls this only for an error status.
VOID EFIAPI RunLibraryDestructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
NAMED_FUNCTION EFI_STATUS EFIAPI VantrelEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
NAMED_FUNCTION EFI_STATUS XelorSmm4v0EntryPoint(VOID);
#ifdef __cplusplus
}
#endif
