// The firmware a module is started by: the DXE side (system table, boot services, SMM
// Base2/Access2) and the SMM core, with one entry that runs any service they offer.
#pragma once

#include "BootFirmware.h"
#include "SmmCore.h"

namespace FirmwareCore {

class Firmware {
 public:
  SmmCore Smm;
  BootFirmware Boot;

  // The boot tables first, then the SMM core, each in its own memory.
  void Build(Environment &Env, const BootLayout &Layout, Arena SmmCoreMemory, Arena SmmPool);

  // Runs the service with the module's arguments; false when this firmware does not
  // offer it (the caller reports an unexpected call).
  bool Serve(ServiceId Id, const UINT64 *Args, EFI_STATUS *Status);
  // Why the last served call was refused, beyond its status.
  Refusal LastRefusal() const { return mRefusal; }
  // How often a service was served.
  UINT32 Calls(ServiceId Id) const { return mCalls[(UINT32)Id]; }

 private:
  Refusal mRefusal = Refusal::None;
  UINT32 mCalls[kServiceCount] = {};
};

}  // namespace FirmwareCore
