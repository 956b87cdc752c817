/*
 * Declares the ACPI timer library constructor, in the usual UEFI constructor form.
 */
#pragma once

#include "Uefi.h"

#ifdef __cplusplus
extern "C" {
#endif
NAMED_FUNCTION EFI_STATUS EFIAPI AcpiTimerLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
#ifdef __cplusplus
}
#endif
