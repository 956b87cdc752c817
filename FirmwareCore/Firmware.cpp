/*
 * Joins the boot side and the SMM core into one firmware and routes calls to them by ServiceId.
 * Build must come before Serve, which passes the raw arguments on, then records the refusal state
 * and counts the call.
 */
#include "Firmware.h"

namespace FirmwareCore {

void Firmware::Build(Environment &Env, const BootLayout &Layout, Arena SmmCoreMemory, Arena SmmPool) {
  // Boot takes only the address of Smm here, so Smm may be built after it.
  Boot.Build(Env, Layout, Smm);
  Smm.Build(Env, SmmCoreMemory, SmmPool, Layout.Vendor, Layout.Revision);
}

bool Firmware::Serve(ServiceId Id, const UINT64 *A, EFI_STATUS *Status) {
  // Follows the side that answers, so that LastRefusal below is read from the right object.
  const RefusingServices *Server = &Boot;
  switch (Id) {
    case ServiceId::BsLocateProtocol: *Status = Boot.LocateProtocol(A[0], A[1], A[2]); break;
    case ServiceId::BsFreePool: *Status = Boot.FreePool(A[0]); break;
    case ServiceId::SmmBase2GetSmstLocation: *Status = Boot.GetSmstLocation(A[0], A[1]); break;
    case ServiceId::SmmAccess2GetCapabilities: *Status = Boot.GetCapabilities(A[0], A[1], A[2]); break;
    default:
      Server = &Smm;
      switch (Id) {
        case ServiceId::SmmAllocatePool: *Status = Smm.AllocatePool(A[0], A[1], A[2]); break;
        case ServiceId::SmmFreePool: *Status = Smm.FreePool(A[0]); break;
        case ServiceId::SmmInstallProtocolInterface:
          *Status = Smm.InstallProtocolInterface(A[0], A[1], A[2], A[3]);
          break;
        case ServiceId::SmmRegisterProtocolNotify: *Status = Smm.RegisterProtocolNotify(A[0], A[1], A[2]); break;
        case ServiceId::SmmLocateProtocol: *Status = Smm.LocateProtocol(A[0], A[1], A[2]); break;
        // An id without a handler leaves the status, the refusal and the counters untouched.
        default: return false;
      }
  }
  mRefusal = Server->LastRefusal();
  ++mCalls[(UINT32)Id];
  return true;
}

}  // namespace FirmwareCore
