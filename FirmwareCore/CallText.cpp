/*
 * Writes a served call as text: its arguments, its status and what it left in memory. The caller
 * takes CallGiven before the service runs and hands the value to CallText afterwards, because the
 * service may overwrite that argument. Arguments are module addresses, so whatever they point at
 * is read through the Environment. CallNames decides how pointers, functions and handles appear.
 */
#include "CallText.h"

#include "StatusNames.h"

namespace FirmwareCore {

namespace {

void Status(TextWriter &Out, EFI_STATUS Status) {
  if (const char *Name = StatusNameOf(Status)) {
    Out.Add(Name);
    return;
  }
  // "%08X" of the low 32 bits, as the print library shows a status it has no name for.
  char Text[kHexTextSize];
  // The + 2 skips what HexText puts before the digits. The cast drops the error bit at the top, so
  // an unnamed 0x8000000000000055 shows as 00000055.
  Out.Add(HexText((UINT32)Status, Text, 8) + 2);
}

void Guid(TextWriter &Out, UINT64 Address, Environment &Memory) {
  const EFI_GUID &Guid = *Memory.MapAs<EFI_GUID>(Address);
  char Text[kGuidTextSize];
  const char *Name = KnownGuidName(Guid);
  Out.Add(Name != nullptr ? Name : GuidText(Guid, Text));
}

UINT64 Read64(UINT64 Address, Environment &Memory) { return *Memory.MapAs<UINT64>(Address); }

}  // namespace

UINT64 CallGiven(ServiceId Id, const UINT64 *A, Environment &Memory) {
  // Index of the pointer to the in-out argument: the map size, the handle or the registration. -1
  // means the service has none.
  const int At = Id == ServiceId::SmmAccess2GetCapabilities     ? 1
                 : Id == ServiceId::SmmInstallProtocolInterface ? 0
                 : Id == ServiceId::SmmRegisterProtocolNotify   ? 2
                                                                : -1;
  // A null pointer yields 0 without a memory access.
  return At >= 0 && A[At] != 0 ? Read64(A[At], Memory) : 0;
}

void CallText(TextWriter &Out, ServiceId Id, const UINT64 *A, UINT64 Given, EFI_STATUS S, Environment &Memory,
              CallNames &Names) {
  const bool Success = S == EFI_SUCCESS;
  switch (Id) {
    case ServiceId::BsLocateProtocol:
      Out.Add("(");
      Guid(Out, A[0], Memory);
      Out.Add(") -> ");
      Status(Out, S);
      return;
    case ServiceId::SmmLocateProtocol:
      Out.Add("(");
      Guid(Out, A[0], Memory);
      Out.Add(") -> ");
      Status(Out, S);
      // The result is read only after success; a failed call need not have stored one.
      if (Success) Names.Address(Out.Add(", "), Read64(A[2], Memory));
      return;
    case ServiceId::BsFreePool:
    case ServiceId::SmmFreePool:
      Names.Address(Out.Add("("), A[0]);
      Status(Out.Add(") -> "), S);
      return;
    case ServiceId::SmmBase2GetSmstLocation:
      Status(Out.Add("() -> "), S);
      Names.Address(Out.Add(", "), A[1] != 0 ? Read64(A[1], Memory) : 0);
      return;
    case ServiceId::SmmAccess2GetCapabilities: {
      // By now this is the size the service left, while Given is what the module offered.
      const UINT64 Size = Read64(A[1], Memory);
      Out.Add("(size ").Decimal(Given);
      if (S == EFI_BUFFER_TOO_SMALL) {
        Out.Add(") -> Buffer Too Small, size ").Decimal(Size);
        return;
      }
      Names.Address(Out.Add(", "), A[2]);
      Status(Out.Add(") -> "), S);
      // A successful call leaves the bytes used, so 96 bytes at 32 per descriptor read as 3
      // ranges.
      Out.Add(", ").Decimal(Size / sizeof(EFI_SMRAM_DESCRIPTOR)).Add(" range(s)");
      return;
    }
    case ServiceId::SmmAllocatePool:
      if (!Success) {
        Out.Add("(").Decimal(A[1]).Add(") -> ");
        Status(Out, S);
        return;
      }
      Out.Add("(type ").Decimal((UINT32)A[0]).Add(", ").Decimal(A[1]).Add(") -> Success, ");
      Names.Address(Out, Read64(A[2], Memory));
      return;
    case ServiceId::SmmInstallProtocolInterface:
      // Shows the handle as it was before the call; the one present after a successful
      // installation follows through Names.Handle.
      Names.Address(Out.Add("(&Handle="), Given);
      Guid(Out.Add(", "), A[1], Memory);
      Names.Address(Out.Add(", NATIVE, "), A[3]);
      Status(Out.Add(") -> "), S);
      if (Success) Names.Handle(Out, Read64(A[0], Memory));
      return;
    case ServiceId::SmmRegisterProtocolNotify:
      Guid(Out.Add("("), A[0], Memory);
      // With a function, the third argument receives a registration. Without one the call removes
      // a registration, and Given holds the value passed in.
      if (A[1] != 0) {
        Names.Function(Out.Add(", "), A[1]);
        Status(Out.Add(") -> "), S);
        if (Success) Names.Address(Out.Add(", registration "), Read64(A[2], Memory));
        return;
      }
      Names.Address(Out.Add(", NULL, registration "), Given);
      Out.Add(") -> ");
      if (Success)
        Out.Add("Success (removed)");
      else
        Status(Out, S);
      return;
    default: Status(Out.Add("() -> "), S); return;
  }
}

}  // namespace FirmwareCore
