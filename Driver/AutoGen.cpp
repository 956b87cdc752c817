// The start-up chain: library constructors in their fixed order, the module entry point
// behind a resume point, the status merge, and the destructors after a failed entry.
// Assertion sites report the file name "AutoGen" and the line each step is known by.
#include "Library/BaseLib.h"
#include "Library/DebugLib.h"
#include "Library/HobLib.h"
#include "Library/ServicesTables.h"
#include "Library/TimerLib.h"
#include "Pcd.h"
#include "Vantrel.h"

#define AUTOGEN_FILE "AutoGen"

extern "C" {

#ifdef VANTREL_BOARD_RECORD
// The board's settings as text, for tools that read the image; nothing reads it here.
// A board with the reference settings has none, and its image none. Declared extern
// so that, kept, it is kept in the image too.
extern CONST CHAR8 mVantrelBoardRecord[];
NAMED_VARIABLE CONST CHAR8 mVantrelBoardRecord[] = VANTREL_BOARD_RECORD;
#endif

EFI_STATUS mEntryStatus = EFI_LOAD_ERROR;
NAMED_VARIABLE BASE_LIBRARY_JUMP_BUFFER mEntryJumpBuffer __attribute__((aligned(BASE_LIBRARY_JUMP_BUFFER_ALIGNMENT)));

VOID EFIAPI RunLibraryConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RETURN_STATUS Status;

  Status = BaseLibNullConstructor();
  ASSERT_RETURN_ERROR_AT(AUTOGEN_FILE, 557, Status);
  Status = BaseDebugLibSerialPortConstructor();
  ASSERT_RETURN_ERROR_AT(AUTOGEN_FILE, 560, Status);
  Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR_AT(AUTOGEN_FILE, 563, Status);
  Status = SmmServicesTableLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR_AT(AUTOGEN_FILE, 566, Status);
  Status = SmmMemoryAllocationLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR_AT(AUTOGEN_FILE, 569, Status);
  Status = UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR_AT(AUTOGEN_FILE, 572, Status);
  Status = UefiLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR_AT(AUTOGEN_FILE, 575, Status);
  Status = SmmHobLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR_AT(AUTOGEN_FILE, 578, Status);
  Status = AcpiTimerLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR_AT(AUTOGEN_FILE, 581, Status);
}

VOID EFIAPI RunLibraryDestructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status;

  Status = SmmHobLibDestructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR_AT(AUTOGEN_FILE, 611, Status);
  Status = SmmMemoryAllocationLibDestructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR_AT(AUTOGEN_FILE, 614, Status);
}

VOID EFIAPI ExitModuleEntry(EFI_STATUS Status) {
  // Keep the first error; a later success or warning replaces only a non-error.
  if (!EFI_ERROR(Status) || EFI_ERROR(mEntryStatus)) {
    mEntryStatus = Status;
  }
  LongJump(&mEntryJumpBuffer, (UINTN)-1);
}

EFI_STATUS EFIAPI RunModuleEntryPoints(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mEntryStatus = EFI_LOAD_ERROR;
  if (SetJump(&mEntryJumpBuffer) == 0) {
    ExitModuleEntry(VantrelEntryPoint(ImageHandle, SystemTable));
  }
  return mEntryStatus;
}

EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status;

  RunLibraryConstructors(ImageHandle, SystemTable);
  Status = RunModuleEntryPoints(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    RunLibraryDestructors(ImageHandle, SystemTable);
  }
  SmmHobLibEndOfStartUp();
  return Status;
}

}  // extern "C"
