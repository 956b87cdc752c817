// HOB list access for SMM code.
//
// The list in use starts as the one the UEFI configuration table publishes; at End of
// DXE the notification re-points the cache to the list of the SMM configuration table.
// Walks stop at the end-of-list HOB, and also at a HOB whose length cannot even cover
// its own header (such a length would make the walk stand still or run backwards), so
// a damaged list ends the search instead of hanging or reading out of it.
#include "Guids.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/HobLib.h"
#include "Library/ServicesTables.h"

extern "C" {

VOID *mSmmHobLibHobList = nullptr;
VOID *mHobListRegistration = nullptr;

VOID *GetHobList(VOID) {
  if (mSmmHobLibHobList != NULL) {
    return mSmmHobLibHobList;
  }
  // The lookup writes straight into the cache; a failed one leaves it NULL, so the
  // next call searches again.
  EFI_STATUS Status = EfiGetSystemConfigurationTable(&gEfiHobListGuid, &mSmmHobLibHobList);
  ASSERT_EFI_ERROR_AT("SmmHobLib", 49, Status);
  ASSERT_AT("SmmHobLib", 50, mSmmHobLibHobList != NULL);
  return mSmmHobLibHobList;
}

EFI_STATUS EFIAPI SmmHobLibEndOfDxeNotify(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  // Only the SMM configuration table counts from here on; no boot service is used.
  mSmmHobLibHobList = nullptr;
  for (UINTN Index = 0; Index < gSmst->NumberOfTableEntries; Index++) {
    if (CompareGuid(&gEfiHobListGuid, &gSmst->SmmConfigurationTable[Index].VendorGuid)) {
      mSmmHobLibHobList = gSmst->SmmConfigurationTable[Index].VendorTable;
      break;
    }
  }
  ASSERT_AT("SmmHobLib", 83, mSmmHobLibHobList != NULL);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmHobLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Fill the cache from the boot-time list before End of DXE can change it.
  (VOID) GetHobList();
  // Without the SMM system table there is nothing to register with.
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (gSmst != nullptr) {
    Status = gSmst->SmmRegisterProtocolNotify(&gEfiSmmEndOfDxeProtocolGuid, SmmHobLibEndOfDxeNotify,
                                              &mHobListRegistration);
  }
  ASSERT_EFI_ERROR_AT("SmmHobLib", 112, Status);
  return Status;
}

EFI_STATUS EFIAPI SmmHobLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Without the SMM system table nothing was registered.
  if (gSmst != nullptr) {
    EFI_STATUS Status =
        gSmst->SmmRegisterProtocolNotify(&gEfiSmmEndOfDxeProtocolGuid, nullptr, &mHobListRegistration);
    ASSERT_EFI_ERROR_AT("SmmHobLib", 134, Status);
  }
  return EFI_SUCCESS;
}

VOID *GetNextHob(UINT16 Type, CONST VOID *HobStart) {
  ASSERT_AT("SmmHobLib", 164, HobStart != NULL);
  if (HobStart == NULL) {
    return nullptr;
  }
  CONST UINT8 *Hob = (CONST UINT8 *)HobStart;
  for (;;) {
    CONST EFI_HOB_GENERIC_HEADER *Header = (CONST EFI_HOB_GENERIC_HEADER *)Hob;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    // A length shorter than the header ends the list: nothing after it can be found.
    if (Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return nullptr;
    }
    if (Header->HobType == Type) {
      return (VOID *)Hob;
    }
    Hob += Header->HobLength;
  }
}

VOID *GetNextGuidHob(CONST EFI_GUID *Guid, CONST VOID *HobStart) {
  CONST UINT8 *Hob = (CONST UINT8 *)HobStart;
  for (;;) {
    Hob = (CONST UINT8 *)GetNextHob(EFI_HOB_TYPE_GUID_EXTENSION, Hob);
    if (Hob == NULL) {
      return nullptr;
    }
    CONST EFI_HOB_GUID_TYPE *GuidHob = (CONST EFI_HOB_GUID_TYPE *)Hob;
    // A GUID extension HOB too short to hold its name is damaged like a short header:
    // its Name field would be read out of the next HOB, so the walk ends here.
    if (GuidHob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE)) {
      return nullptr;
    }
    if (CompareGuid(Guid, &GuidHob->Name)) {
      return (VOID *)Hob;
    }
    Hob += GuidHob->Header.HobLength;
  }
}

VOID *GetFirstGuidHob(CONST EFI_GUID *Guid) {
  VOID *HobList = GetHobList();
  return GetNextGuidHob(Guid, HobList);
}

}  // extern "C"
