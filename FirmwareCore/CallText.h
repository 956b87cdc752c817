// What a served call asked and got, in one wording for every tool that runs the
// firmware core: the simulator's trace and the QEMU harness's console. Each tool names
// addresses, notification functions and handles its own way (region-relative names
// that compare between engines, or the machine's numbers).
#pragma once

#include "Environment.h"
#include "Text.h"

namespace FirmwareCore {

class CallNames {
 public:
  // A pointer the call passed or got ("NULL" for 0).
  virtual void Address(TextWriter &Out, UINT64 Address) = 0;
  // A module function the call registered.
  virtual void Function(TextWriter &Out, UINT64 Address) = 0;
  // The handle an installation made: ", handle ..." or nothing.
  virtual void Handle(TextWriter &Out, UINT64 Handle) = 0;

 protected:
  ~CallNames() = default;
};

// The value an in-out argument holds before the call, which the text shows beside
// what the call left there (0 for a service without one).
UINT64 CallGiven(ServiceId Id, const UINT64 *Args, Environment &Memory);

// After the service's name: "(arguments) -> status, results".
void CallText(TextWriter &Out, ServiceId Id, const UINT64 *Args, UINT64 Given, EFI_STATUS Status, Environment &Memory,
              CallNames &Names);

}  // namespace FirmwareCore
