#include "Firmware.h"

namespace FirmwareCore {

void Firmware::Build(Environment &Env, const BootLayout &Layout, Arena SmmCoreMemory, Arena SmmPool) {
  Boot.Build(Env, Layout, Smm);
  Smm.Build(Env, SmmCoreMemory, SmmPool, Layout.Vendor, Layout.Revision);
}

bool Firmware::Serve(ServiceId Id, const UINT64 *A, EFI_STATUS *Status) {
  Refusal Why = Refusal::None;
  switch (Id) {
    case ServiceId::BsLocateProtocol:
      *Status = Boot.LocateProtocol(A[0], A[1], A[2]);
      Why = Boot.LastRefusal();
      break;
    case ServiceId::BsFreePool:
      *Status = Boot.FreePool(A[0]);
      Why = Boot.LastRefusal();
      break;
    case ServiceId::SmmBase2GetSmstLocation:
      *Status = Boot.GetSmstLocation(A[0], A[1]);
      Why = Boot.LastRefusal();
      break;
    case ServiceId::SmmAccess2GetCapabilities:
      *Status = Boot.GetCapabilities(A[0], A[1], A[2]);
      Why = Boot.LastRefusal();
      break;
    case ServiceId::SmmAllocatePool:
      *Status = Smm.AllocatePool(A[0], A[1], A[2]);
      Why = Smm.LastRefusal();
      break;
    case ServiceId::SmmFreePool:
      *Status = Smm.FreePool(A[0]);
      Why = Smm.LastRefusal();
      break;
    case ServiceId::SmmInstallProtocolInterface:
      *Status = Smm.InstallProtocolInterface(A[0], A[1], A[2], A[3]);
      Why = Smm.LastRefusal();
      break;
    case ServiceId::SmmRegisterProtocolNotify:
      *Status = Smm.RegisterProtocolNotify(A[0], A[1], A[2]);
      Why = Smm.LastRefusal();
      break;
    case ServiceId::SmmLocateProtocol:
      *Status = Smm.LocateProtocol(A[0], A[1], A[2]);
      Why = Smm.LastRefusal();
      break;
    default:
      return false;
  }
  mRefusal = Why;
  ++mCalls[(UINT32)Id];
  return true;
}

}  // namespace FirmwareCore
