// The module entry point and its one step: publish the marker protocol on a new SMM
// handle, with BEGIN and END trace lines, and return the installation's status.
#include "Guids.h"
#include "Library/DebugLib.h"
#include "Library/ServicesTables.h"
#include "Vantrel.h"

namespace {

// The sub-entry's work, inline in both routines below: the module entry point then
// spends no frame on it, and the sub-entry's END line is the start's deepest stack.
inline __attribute__((always_inline)) EFI_STATUS PublishReadyMarker(VOID) {
  EFI_STATUS Status;
  EFI_HANDLE Handle;

  TraceBegin(DEBUG_VERBOSE, "XELOR_SMM", "XelorSmm4v0EntryPoint");
  Handle = nullptr;
  // Without the SMM system table (reported at start-up) there is no database to publish in.
  Status = EFI_NOT_FOUND;
  if (gSmst != nullptr) {
    Status = gSmst->SmmInstallProtocolInterface(&Handle, (EFI_GUID *)&gXelorSmm4v0ReadyProtocolGuid,
                                                EFI_NATIVE_INTERFACE, nullptr);
  }
  TraceEnd(DEBUG_VERBOSE, "XELOR_SMM", "XelorSmm4v0EntryPoint", Status);
  return Status;
}

}  // namespace

extern "C" {

EFI_STATUS XelorSmm4v0EntryPoint(VOID) { return PublishReadyMarker(); }

EFI_STATUS EFIAPI VantrelEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status;

  DEBUG((DEBUG_INFO, "[%a] %a BEGIN\n", "VANTREL", "VantrelEntryPoint"));
  Status = PublishReadyMarker();  // XelorSmm4v0EntryPoint, inline
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "[%a] %a Error: Failed to execute XelorSmm4v0EntryPoint (%r)\n", "VANTREL", "VantrelEntryPoint",
           Status));
  }
  DEBUG((DEBUG_INFO, "[%a] %a END (%r)\n", "VANTREL", "VantrelEntryPoint", Status));
  return Status;
}

}  // extern "C"
