// Table pointers (boot, SMM and runtime services), the SMM memory allocation library
// and UefiLib: constructor steps 3 to 7 of the start-up chain and what they leave behind.
#include "Guids.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/ServicesTables.h"

extern "C" {

NAMED_VARIABLE EFI_HANDLE gImageHandle = nullptr;
NAMED_VARIABLE EFI_SYSTEM_TABLE *gST = nullptr;
NAMED_VARIABLE EFI_BOOT_SERVICES *gBS = nullptr;
NAMED_VARIABLE EFI_SMM_SYSTEM_TABLE2 *gSmst = nullptr;
NAMED_VARIABLE EFI_RUNTIME_SERVICES *gRT = nullptr;

NAMED_VARIABLE EFI_SMRAM_DESCRIPTOR *mSmramRanges = nullptr;
NAMED_VARIABLE UINTN mSmramRangeCount = 0;

static EFI_SMM_BASE2_PROTOCOL *InternalSmmBase2 = nullptr;

// The two empty steps of the chain stay calls: link-time optimisation would drop a call
// it can prove does nothing, and the tests and the debugger see each step entered.
RETURN_STATUS BaseLibNullConstructor(VOID) {
  __asm__ volatile("");
  return RETURN_SUCCESS;
}

EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  ASSERT_AT("UefiBootServicesTableLib", 47, gImageHandle != NULL);
  gST = SystemTable;
  ASSERT_AT("UefiBootServicesTableLib", 53, gST != NULL);
  // Without a system table there are no boot services to read.
  gBS = SystemTable != nullptr ? SystemTable->BootServices : nullptr;
  ASSERT_AT("UefiBootServicesTableLib", 59, gBS != NULL);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status;

  // Without boot services SMM Base2 cannot be looked up; the pointer assertions below
  // report it.
  if (gBS != nullptr) {
    Status = gBS->LocateProtocol((EFI_GUID *)&gEfiSmmBase2ProtocolGuid, nullptr, (VOID **)&InternalSmmBase2);
    ASSERT_EFI_ERROR_AT("SmmServicesTableLib", 53, Status);
    if (EFI_ERROR(Status)) {
      InternalSmmBase2 = nullptr;
    }
  }
  ASSERT_AT("SmmServicesTableLib", 54, InternalSmmBase2 != NULL);
  // A missing SMM Base2 protocol is reported above; never call through it. A failed
  // GetSmstLocation leaves no table to trust, whatever it wrote.
  if (InternalSmmBase2 != nullptr && EFI_ERROR(InternalSmmBase2->GetSmstLocation(InternalSmmBase2, &gSmst))) {
    gSmst = nullptr;
  }
  ASSERT_AT("SmmServicesTableLib", 60, gSmst != NULL);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmMemoryAllocationLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status;
  EFI_SMM_ACCESS2_PROTOCOL *SmmAccess = nullptr;
  UINTN Size = 0;

  // A missing boot-services table was reported by step 3; there is nothing to ask.
  if (gBS == nullptr) {
    return EFI_SUCCESS;
  }
  Status = gBS->LocateProtocol((EFI_GUID *)&gEfiSmmAccess2ProtocolGuid, nullptr, (VOID **)&SmmAccess);
  ASSERT_EFI_ERROR_AT("SmmMemoryAllocationLib", 871, Status);
  if (EFI_ERROR(Status) || SmmAccess == nullptr) {
    return EFI_SUCCESS;
  }
  Status = SmmAccess->GetCapabilities(SmmAccess, &Size, nullptr);
  ASSERT_AT("SmmMemoryAllocationLib", 878, Status == EFI_BUFFER_TOO_SMALL);
  // An error leaves no buffer, whatever the out pointer holds; a warning comes with one,
  // which is used (and so freed in the end) like any other.
  if (gSmst == nullptr || EFI_ERROR(gSmst->SmmAllocatePool(EfiRuntimeServicesData, Size, (VOID **)&mSmramRanges))) {
    mSmramRanges = nullptr;
  }
  ASSERT_AT("SmmMemoryAllocationLib", 881, mSmramRanges != NULL);
  if (mSmramRanges == nullptr) {
    return EFI_SUCCESS;
  }
  // The buffer holds what the first call asked for; only a successful second call
  // says how much of it is filled.
  CONST UINTN BufferSize = Size;
  Status = SmmAccess->GetCapabilities(SmmAccess, &Size, mSmramRanges);
  ASSERT_EFI_ERROR_AT("SmmMemoryAllocationLib", 884, Status);
  UINTN Count = EFI_ERROR(Status) ? 0 : (Size < BufferSize ? Size : BufferSize) / sizeof(EFI_SMRAM_DESCRIPTOR);
  if (Count == 0) {
    // Nothing in the buffer describes SMRAM, so FreePool could not route it later: it
    // goes back to the SMM pool now and the list stays empty.
    Status = gSmst->SmmFreePool(mSmramRanges);
    ASSERT_EFI_ERROR_AT("SmmMemoryAllocationLib", 817, Status);
    mSmramRanges = nullptr;
    return EFI_SUCCESS;
  }
  mSmramRangeCount = Count;
  return EFI_SUCCESS;
}

UINTN SmramRangeEnd(CONST VOID *Address) {
  CONST EFI_PHYSICAL_ADDRESS At = (EFI_PHYSICAL_ADDRESS)(UINTN)Address;
  for (UINTN Index = 0; Index < mSmramRangeCount; Index++) {
    CONST EFI_PHYSICAL_ADDRESS Start = mSmramRanges[Index].CpuStart;
    CONST EFI_PHYSICAL_ADDRESS End = Start + mSmramRanges[Index].PhysicalSize;
    // A range that is empty, or whose end wraps past 2^64, describes no memory: every
    // bound computed from its end would pass.
    if (End <= Start) {
      continue;
    }
    if (At >= Start && At < End) {
      return (UINTN)End;
    }
  }
  return 0;
}

VOID FreePool(VOID *Buffer) {
  EFI_STATUS Status;
  // A buffer inside one of the SMRAM ranges came from the SMM pool. A table that is
  // missing was reported at start-up; nothing is called through it.
  if (SmramRangeEnd(Buffer) != 0) {
    Status = gSmst != nullptr ? gSmst->SmmFreePool(Buffer) : EFI_NOT_FOUND;
  } else {
    Status = gBS != nullptr ? gBS->FreePool(Buffer) : EFI_NOT_FOUND;
  }
  ASSERT_EFI_ERROR_AT("SmmMemoryAllocationLib", 817, Status);
}

EFI_STATUS EFIAPI SmmMemoryAllocationLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The range list is freed while it still describes SMRAM, so it goes back to the
  // SMM pool; the pointer is kept as the kit does.
  if (mSmramRanges != nullptr) {
    FreePool(mSmramRanges);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gRT = SystemTable != nullptr ? SystemTable->RuntimeServices : nullptr;
  ASSERT_AT("UefiRuntimeServicesTableLib", 42, gRT != NULL);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UefiLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  __asm__ volatile("");  // an empty step that stays a call (see BaseLibNullConstructor)
  return EFI_SUCCESS;
}

EFI_STATUS EfiGetSystemConfigurationTable(CONST EFI_GUID *TableGuid, VOID **Table) {
  ASSERT_AT("UefiLib", 82, TableGuid != NULL);
  ASSERT_AT("UefiLib", 83, Table != NULL);
  *Table = nullptr;
  if (gST == nullptr || gST->ConfigurationTable == nullptr) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(TableGuid, &gST->ConfigurationTable[Index].VendorGuid)) {
      *Table = gST->ConfigurationTable[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // extern "C"
