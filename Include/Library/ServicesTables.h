// Table pointers, the SMM memory allocation library and UefiLib.
#pragma once

#include "Uefi.h"

#ifdef __cplusplus
extern "C" {
#endif
// These pointers are plain globals with no accessor, so code that runs before they are set has
// nothing to tell it so.
extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
// The SMM table is a different type from gST and has its own pool, protocol and configuration
// table members.
extern EFI_SMM_SYSTEM_TABLE2 *gSmst;
extern EFI_RUNTIME_SERVICES *gRT;

// The pointer carries no length, so it is only meaningful together with mSmramRangeCount and the
// two must change together.
extern EFI_SMRAM_DESCRIPTOR *mSmramRanges;
extern UINTN mSmramRangeCount;

// Takes no image handle or system table and lacks EFIAPI, so it cannot be called through the same
// pointer type as the constructors below.
NAMED_FUNCTION RETURN_STATUS BaseLibNullConstructor(VOID);
NAMED_FUNCTION EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor(EFI_HANDLE ImageHandle,
                                                                     EFI_SYSTEM_TABLE *SystemTable);
NAMED_FUNCTION EFI_STATUS EFIAPI SmmServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
NAMED_FUNCTION EFI_STATUS EFIAPI SmmMemoryAllocationLibConstructor(EFI_HANDLE ImageHandle,
                                                                   EFI_SYSTEM_TABLE *SystemTable);
NAMED_FUNCTION EFI_STATUS EFIAPI SmmMemoryAllocationLibDestructor(EFI_HANDLE ImageHandle,
                                                                  EFI_SYSTEM_TABLE *SystemTable);
NAMED_FUNCTION EFI_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor(EFI_HANDLE ImageHandle,
                                                                        EFI_SYSTEM_TABLE *SystemTable);
NAMED_FUNCTION EFI_STATUS EFIAPI UefiLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// End (exclusive) of the SMRAM range that holds Address, or 0 when none does.
UINTN SmramRangeEnd(CONST VOID *Address);
NAMED_FUNCTION VOID FreePool(VOID *Buffer);
// The result arrives through Table, leaving the return value free to report failure.
EFI_STATUS EfiGetSystemConfigurationTable(CONST EFI_GUID *TableGuid, VOID **Table);
#ifdef __cplusplus
}
#endif
