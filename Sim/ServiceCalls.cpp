// Service calls from the module: fault injection, the firmware core's answer, and the
// trace line that says what was asked and answered.
#include "Platform.h"

#include "FirmwareCore/CallText.h"

namespace vantrel::sim {

using FirmwareCore::Refusal;

// The argument through which a service hands back its result (-1: none), for the
// services the module calls.
static int OutArgument(ServiceId id) {
  // The switch mirrors the parameter order of each service, because Dispatch uses the result as an
  // index into the raw argument array.
  switch (id) {
    case ServiceId::BsLocateProtocol: return 2;
    case ServiceId::SmmBase2GetSmstLocation: return 1;
    case ServiceId::SmmAccess2GetCapabilities: return 1;  // the size
    case ServiceId::SmmAllocatePool: return 2;
    case ServiceId::SmmLocateProtocol: return 2;
    case ServiceId::SmmRegisterProtocolNotify: return 2;
    case ServiceId::SmmInstallProtocolInterface: return 0;  // the handle
    // Without an index, Dispatch skips a fault_outputs value configured for the service.
    default: return -1;
  }
}

// Answers one service call and records it in the trace on each way out. A fault configured for the
// service decides the returned status, even when the handler ran first; otherwise the handler's
// own status is passed on.
uint64_t Platform::Dispatch(ServiceId id, const uint64_t *args) {
  const ServiceInfo &info = Info(id);
  // Counted before the fault lookup, so a boot service call that is made to fail counts as well.
  if (info.Table == FirmwareCore::ServiceTable::Boot) ++boot_service_calls_;
  // The counter goes up before the key is built, so the first call is #1. The third
  // SmmInstallProtocolInterface call looks for "SmmInstallProtocolInterface#3" and falls back to
  // the bare name, which lets a fault for one call win over a fault for all of them.
  const std::string numbered = std::string(info.Name) + "#" + std::to_string(++calls_[size_t(id)]);
  auto fault = scenario_.faults.find(numbered);
  if (fault == scenario_.faults.end()) fault = scenario_.faults.find(info.Name);
  if (fault != scenario_.faults.end()) {
    std::string text = std::string(info.Name) + " -> " + StatusName(fault->second) + " (injected)";
    // The key that matched, numbered or bare, also selects the entries in faults_after_work and
    // fault_outputs. An entry there under the other form of the name has no effect on this call.
    if (scenario_.faults_after_work.count(fault->first) && handlers_[size_t(id)]) {
      std::string served;
      // The handler's status is dropped, but what it did and wrote stays in place.
      handlers_[size_t(id)](args, served);
      text = std::string(info.Name) + served + ", then -> " + StatusName(fault->second) + " (injected)";
    }
    auto output = scenario_.fault_outputs.find(fault->first);
    const int out = OutArgument(id);
    // This comes after the handler, so the configured value replaces a result the service has
    // already stored. A null out pointer is left alone and adds nothing to the text.
    if (output != scenario_.fault_outputs.end() && out >= 0 && args[out] != 0) {
      *HostAs<uint64_t>(args[out]) = output->second;
      const uint64_t v = output->second;
      text += ", out " + (v == 0                                       ? std::string("NULL")
                          : id == ServiceId::SmmAccess2GetCapabilities ? "size " + std::to_string(v)
                                                                       : Describe(v));
    }
    machine_.RecordCall(id, text);
    return fault->second;
  }
  if (!handlers_[size_t(id)]) {
    // A configured fault has returned by now, so a call that is made to fail is not counted here
    // even if no handler exists for it.
    ++unexpected_calls_;
    machine_.RecordCall(id, std::string(info.Name) + ": unexpected call");
    return EFI_UNSUPPORTED;
  }
  std::string text;
  uint64_t result = handlers_[size_t(id)](args, text);
  machine_.RecordCall(id, std::string(info.Name) + text);
  return result;
}

namespace {

// Addresses by region, so that the host build and the image word a call alike.
class TraceNames : public FirmwareCore::CallNames {
 public:
  explicit TraceNames(const Platform &platform) : platform_(platform) {}
  void Address(FirmwareCore::TextWriter &out, UINT64 address) override { out.Add(platform_.Describe(address).c_str()); }
  void Function(FirmwareCore::TextWriter &out, UINT64) override { out.Add("module function"); }
  // A handle that is not in the SMM database adds no text at all.
  void Handle(FirmwareCore::TextWriter &out, UINT64 handle) override {
    for (const auto &e : platform_.SmmDatabase())
      if (e.Handle == handle) {
        out.Add(", handle #").Decimal(e.HandleNumber);
        return;
      }
  }

 private:
  const Platform &platform_;
};

}  // namespace

// Each offered service runs in the firmware core; the handler only words the trace, in
// the firmware core's words. A call the core refuses outright is traced as such.
void Platform::InstallDefaultHandlers() {
  // A service outside this list gets no handler here, and Dispatch then reports a call to it as
  // unexpected.
  static const ServiceId kServed[] = {ServiceId::BsLocateProtocol,
                                      ServiceId::BsFreePool,
                                      ServiceId::SmmBase2GetSmstLocation,
                                      ServiceId::SmmAccess2GetCapabilities,
                                      ServiceId::SmmAllocatePool,
                                      ServiceId::SmmFreePool,
                                      ServiceId::SmmInstallProtocolInterface,
                                      ServiceId::SmmRegisterProtocolNotify,
                                      ServiceId::SmmLocateProtocol};
  for (const ServiceId id : kServed)
    SetHandler(id, [this, id](const uint64_t *a, std::string &t) -> uint64_t {
      const auto *args = reinterpret_cast<const UINT64 *>(a);
      // Taken before the service runs, which may write its result over what an argument points at;
      // the trace text is made afterwards.
      const UINT64 given = FirmwareCore::CallGiven(id, args, environment_);
      EFI_STATUS status = EFI_UNSUPPORTED;
      firmware_.Serve(id, args, &status);
      switch (firmware_.LastRefusal()) {
        case Refusal::BadArguments: t = "(bad arguments) -> Invalid Parameter"; break;
        case Refusal::Unexpected:
          // The core turned down a call that does have a handler. It goes into the same count as a
          // call without one.
          ++unexpected_calls_;
          t = ": unexpected call";
          break;
        case Refusal::None: {
          // The text is built on the stack, and the assignment to t copies it before the buffer
          // goes away.
          char text[512];
          FirmwareCore::TextWriter out(text, sizeof(text));
          TraceNames names(*this);
          FirmwareCore::CallText(out, id, args, given, status, environment_, names);
          t = out.Text();
          break;
        }
      }
      return status;
    });
}

}  // namespace vantrel::sim
