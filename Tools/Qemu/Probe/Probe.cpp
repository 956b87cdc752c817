// The probe image: a small SMM driver, not the product module, built for the QEMU
// harness's positive controls. Its entry point reads a case number from CMOS byte 0x6E
// (ProbeCases.h) and performs that one breach of the SMM protections, at once or from
// its End-of-DXE notification. Each breach is chosen to be harmless where nothing stops
// it (a byte written back as it was, a called ret), so that with the harness's
// protections off the boot runs to its end. It says what it does on the debug console
// (port 0xE9), between the harness's lines. Built like the product image.
#include "Cpu.h"
#include "Guids.h"
#include "ProbeCases.h"
#include "Uefi.h"

namespace {

enum ProbeCase : UINT8 {
#define X(Number, Name, Id) k##Id = Number,
  VANTREL_PROBE_CASES(X)
#undef X
};

constexpr UINT16 kDebugConsolePort = 0xE9;
constexpr UINT64 kSmiStackSize = 0x10000;  // the harness's SMI stack

EFI_SYSTEM_TABLE *mSystemTable;
EFI_SMM_SYSTEM_TABLE2 *mSmst;
EFI_LOCATE_PROTOCOL mSavedLocateProtocol;
UINT8 mCase;

void Say(const char *Text) {
  for (; *Text != '\0'; ++Text) AsmOut8(kDebugConsolePort, (UINT8)*Text);
}
void SayHex(UINT64 Value) {
  char Digits[19] = "0x";
  int Count = 2;
  for (int Shift = 60; Shift >= 0; Shift -= 4)
    if ((Value >> Shift) != 0 || Shift == 0) Digits[Count++] = "0123456789abcdef"[(Value >> Shift) & 0xF];
  Digits[Count] = '\0';
  Say(Digits);
}

}  // namespace

// Kept out of line and unmangled, each its own function, so that a report names the breach.
extern "C" {
__attribute__((noinline)) UINT64 EFIAPI ProbeRead(volatile UINT64 *Address) { return *Address; }
__attribute__((noinline)) void EFIAPI ProbeWrite(volatile UINT64 *Address, UINT64 Value) { *Address = Value; }
__attribute__((noinline)) void EFIAPI ProbeWriteBack(volatile UINT8 *Address) { *Address = *Address; }
__attribute__((noinline)) void EFIAPI ProbeCall(UINT64 Address) { ((void(EFIAPI *)(void))Address)(); }

// Frames of about 1 KiB each, until the deepest lies past a 64 KiB stack below the first.
__attribute__((noinline)) UINT64 EFIAPI ProbeRecurse(UINT64 Top) {
  volatile UINT8 Frame[1000];
  Frame[0] = 1;
  const UINT64 Here = (UINT64)(UINTN)Frame;
  if (Top - Here < kSmiStackSize + 0x200) return ProbeRecurse(Top) + Frame[0];
  return Frame[0];
}

EFI_STATUS EFIAPI ProbeEndOfDxe(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  volatile UINT64 *Table = (volatile UINT64 *)mSystemTable;
  switch (mCase) {
    case kReadOutside:
      Say("probe: reading the system table at "), SayHex((UINT64)(UINTN)Table), Say(" after End of DXE\n");
      ProbeRead(Table);
      break;
    case kWriteOutside:
      Say("probe: writing the system table at "), SayHex((UINT64)(UINTN)Table), Say(" after End of DXE\n");
      ProbeWrite(Table, EFI_SYSTEM_TABLE_SIGNATURE);
      break;
    case kFetchOutside:
      Say("probe: calling the ret at "), SayHex((UINT64)(UINTN)&mSystemTable->Hdr.Reserved),
          Say(" in boot memory after End of DXE\n");
      ProbeCall((UINT64)(UINTN)&mSystemTable->Hdr.Reserved);
      break;
    case kSavedBootService: {
      const EFI_GUID Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
      VOID *Found = nullptr;
      Say("probe: calling the saved gBS->LocateProtocol at "), SayHex((UINT64)(UINTN)mSavedLocateProtocol),
          Say(" after End of DXE\n");
      mSavedLocateProtocol((EFI_GUID *)&Guid, nullptr, &Found);
      break;
    }
    default: break;
  }
  Say("probe: nothing stopped it\n");
  return EFI_SUCCESS;
}

// Registered through a pointer in data: its base relocation gives the image the
// relocation directory the loader wants (named, so that link-time optimisation keeps it).
NAMED_VARIABLE EFI_SMM_NOTIFY_FN gProbeEndOfDxe = ProbeEndOfDxe;

EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mSystemTable = SystemTable;
  AsmOut8(0x70, kProbeCmosIndex);
  mCase = AsmIn8(0x71);
  const EFI_GUID Base2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
  EFI_SMM_BASE2_PROTOCOL *Base2 = nullptr;
  if (SystemTable->BootServices->LocateProtocol((EFI_GUID *)&Base2Guid, nullptr, (VOID **)&Base2) != EFI_SUCCESS ||
      Base2->GetSmstLocation(Base2, &mSmst) != EFI_SUCCESS)
    return EFI_NOT_FOUND;
  Say("probe: case "), SayHex(mCase), Say("\n");

  switch (mCase) {
    case kReadOutside:
    case kWriteOutside:
    case kFetchOutside:
    case kSavedBootService: {
      if (mCase == kFetchOutside) SystemTable->Hdr.Reserved = 0xC3;  // ret
      mSavedLocateProtocol = SystemTable->BootServices->LocateProtocol;
      const EFI_GUID EndOfDxe = EFI_SMM_END_OF_DXE_PROTOCOL_GUID;
      VOID *Registration = nullptr;
      return mSmst->SmmRegisterProtocolNotify(&EndOfDxe, gProbeEndOfDxe, &Registration);
    }
    case kWriteOwnCode:
      Say("probe: writing back a byte of its own code at "), SayHex((UINT64)(UINTN)&ProbeEndOfDxe), Say("\n");
      ProbeWriteBack((volatile UINT8 *)(UINTN)&ProbeEndOfDxe);
      break;
    case kWriteSmmCoreCode:
      Say("probe: writing back a byte of gSmst->SmmLocateProtocol at "),
          SayHex((UINT64)(UINTN)mSmst->SmmLocateProtocol), Say("\n");
      ProbeWriteBack((volatile UINT8 *)(UINTN)mSmst->SmmLocateProtocol);
      break;
    case kExecutePool: {
      VOID *Pool = nullptr;
      if (mSmst->SmmAllocatePool(EfiRuntimeServicesData, 16, &Pool) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
      *(volatile UINT8 *)Pool = 0xC3;  // ret
      Say("probe: calling the ret at "), SayHex((UINT64)(UINTN)Pool), Say(" in SMM pool memory\n");
      ProbeCall((UINT64)(UINTN)Pool);
      break;
    }
    case kNullRead:
      Say("probe: reading address 0\n");
      ProbeRead(nullptr);
      break;
    case kStackOverflow: {
      volatile UINT8 Top = 0;
      Say("probe: recursing 64 KiB below "), SayHex((UINT64)(UINTN)&Top), Say("\n");
      ProbeRecurse((UINT64)(UINTN)&Top);
      break;
    }
    default: Say("probe: no such case\n"); return EFI_INVALID_PARAMETER;
  }
  Say("probe: nothing stopped it\n");
  return EFI_SUCCESS;
}

}  // extern "C"
