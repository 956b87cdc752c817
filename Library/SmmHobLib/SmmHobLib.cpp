// HOB list access for SMM code.
//
// The list in use starts as the one the UEFI configuration table publishes; at End of
// DXE the notification re-points the cache to the list of the SMM configuration table,
// provided that table and list lie in SMRAM.
//
// Only start-up searches the UEFI configuration table. Once the notification has run,
// or start-up has ended, a lookup returns the cache as it is: memory outside SMRAM then
// belongs to code SMM no longer trusts. A module whose notification could not be
// registered never learns when End of DXE comes, so it drops the boot list when
// start-up ends.
//
// Walks stop at the end-of-list HOB, and also at a HOB that is damaged: a length that
// cannot cover its own header (the walk would stand still or run backwards), a length
// that is not a multiple of 8, a step that would wrap the address space, or, for a walk
// inside an SMRAM range, a HOB that does not end inside that range. A damaged list so
// ends the search instead of hanging or reading out of its memory.
#include "Guids.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/HobLib.h"
#include "Library/ServicesTables.h"

extern "C" {

NAMED_VARIABLE VOID *mSmmHobLibHobList = nullptr;
NAMED_VARIABLE VOID *mHobListRegistration = nullptr;
// TRUE once no lookup may search the UEFI configuration table any more.
NAMED_VARIABLE BOOLEAN mSmmHobLibSearchClosed = FALSE;
// TRUE once the End-of-DXE notification is registered.
BOOLEAN mSmmHobLibNotifyRegistered = FALSE;

VOID *GetHobList(VOID) {
  if (mSmmHobLibHobList != NULL || mSmmHobLibSearchClosed) {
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
  // Only the SMM configuration table counts from here on; no boot service is used. A
  // list outside SMRAM is not taken: later walks from SMM would read memory that code
  // outside SMM can change.
  mSmmHobLibHobList = nullptr;
  mSmmHobLibSearchClosed = TRUE;
  // The table is read only when every entry it claims lies inside one SMRAM range: a
  // NULL table, one in boot memory, or a count that runs past its range is not walked.
  CONST EFI_CONFIGURATION_TABLE *Table = gSmst->SmmConfigurationTable;
  CONST UINTN Count = gSmst->NumberOfTableEntries;
  CONST UINTN TableEnd = SmramRangeEnd(Table);
  CONST BOOLEAN TableInSmram =
      (BOOLEAN)(TableEnd != 0 && Count <= (TableEnd - (UINTN)Table) / sizeof(EFI_CONFIGURATION_TABLE));
  for (UINTN Index = 0; TableInSmram && Index < Count; Index++) {
    if (CompareGuid(&gEfiHobListGuid, &Table[Index].VendorGuid)) {
      VOID *List = Table[Index].VendorTable;
      UINTN End = SmramRangeEnd(List);
      if (End != 0 && End - (UINTN)List >= sizeof(EFI_HOB_GENERIC_HEADER)) {
        mSmmHobLibHobList = List;
      }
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
    Status =
        gSmst->SmmRegisterProtocolNotify(&gEfiSmmEndOfDxeProtocolGuid, SmmHobLibEndOfDxeNotify, &mHobListRegistration);
  }
  mSmmHobLibNotifyRegistered = (BOOLEAN)!EFI_ERROR(Status);
  ASSERT_EFI_ERROR_AT("SmmHobLib", 112, Status);
  return Status;
}

EFI_STATUS EFIAPI SmmHobLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Without the SMM system table nothing was registered.
  if (gSmst != nullptr) {
    EFI_STATUS Status = gSmst->SmmRegisterProtocolNotify(&gEfiSmmEndOfDxeProtocolGuid, nullptr, &mHobListRegistration);
    ASSERT_EFI_ERROR_AT("SmmHobLib", 134, Status);
  }
  return EFI_SUCCESS;
}

VOID SmmHobLibEndOfStartUp(VOID) {
  mSmmHobLibSearchClosed = TRUE;
  if (!mSmmHobLibNotifyRegistered) {
    mSmmHobLibHobList = nullptr;
  }
}

// TRUE when the HOB at Hob, Length bytes long, may be stepped over: its length is a
// whole number of 8-byte units covering at least the header, the step does not wrap,
// and, for a walk inside SMRAM (Limit non-zero), the HOB ends inside the range.
static BOOLEAN HobFits(CONST UINT8 *Hob, UINT16 Length, UINTN Limit) {
  if (Length < sizeof(EFI_HOB_GENERIC_HEADER) || (Length & 7) != 0) {
    return FALSE;
  }
  if ((UINTN)Hob + Length < (UINTN)Hob) {
    return FALSE;
  }
  return (BOOLEAN)(Limit == 0 || Length <= Limit - (UINTN)Hob);
}

// The walk of GetNextHob with the end of the SMRAM range the list lies in (0: none).
// GetNextGuidHob keeps the limit of its start, so a step that lands on the end of the
// range does not lose it.
static VOID *FindHob(UINT16 Type, CONST UINT8 *Hob, UINTN Limit) {
  for (;;) {
    if (Limit != 0 && Limit - (UINTN)Hob < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return nullptr;
    }
    CONST EFI_HOB_GENERIC_HEADER *Header = (CONST EFI_HOB_GENERIC_HEADER *)Hob;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    // A damaged HOB ends the list: nothing after it can be found.
    if (!HobFits(Hob, Header->HobLength, Limit)) {
      return nullptr;
    }
    if (Header->HobType == Type) {
      return (VOID *)Hob;
    }
    Hob += Header->HobLength;
  }
}

VOID *GetNextHob(UINT16 Type, CONST VOID *HobStart) {
  ASSERT_AT("SmmHobLib", 164, HobStart != NULL);
  if (HobStart == NULL) {
    return nullptr;
  }
  // A list in SMRAM is walked no further than the end of its range.
  return FindHob(Type, (CONST UINT8 *)HobStart, SmramRangeEnd(HobStart));
}

VOID *GetNextGuidHob(CONST EFI_GUID *Guid, CONST VOID *HobStart) {
  ASSERT_AT("SmmHobLib", 164, HobStart != NULL);
  if (HobStart == NULL) {
    return nullptr;
  }
  CONST UINTN Limit = SmramRangeEnd(HobStart);
  CONST UINT8 *Hob = (CONST UINT8 *)HobStart;
  for (;;) {
    Hob = (CONST UINT8 *)FindHob(EFI_HOB_TYPE_GUID_EXTENSION, Hob, Limit);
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
