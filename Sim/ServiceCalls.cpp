// Service calls from the module: fault injection, the firmware core's answer, and the
// trace line that says what was asked and answered.
#include "Platform.h"

namespace vantrel::sim {

using FirmwareCore::Refusal;

// The argument through which a service hands back its result (-1: none), for the
// services the module calls.
static int OutArgument(ServiceId id) {
  switch (id) {
    case ServiceId::BsLocateProtocol: return 2;
    case ServiceId::SmmBase2GetSmstLocation: return 1;
    case ServiceId::SmmAccess2GetCapabilities: return 1;  // the size
    case ServiceId::SmmAllocatePool: return 2;
    case ServiceId::SmmLocateProtocol: return 2;
    case ServiceId::SmmRegisterProtocolNotify: return 2;
    case ServiceId::SmmInstallProtocolInterface: return 0;  // the handle
    default: return -1;
  }
}

uint64_t Platform::Dispatch(ServiceId id, const uint64_t *args) {
  const ServiceInfo &info = Info(id);
  if (info.Table == FirmwareCore::ServiceTable::Boot) ++boot_service_calls_;
  const std::string numbered = std::string(info.Name) + "#" + std::to_string(++calls_[size_t(id)]);
  auto fault = scenario_.faults.find(numbered);
  if (fault == scenario_.faults.end()) fault = scenario_.faults.find(info.Name);
  if (fault != scenario_.faults.end()) {
    std::string text = std::string(info.Name) + " -> " + StatusName(fault->second) + " (injected)";
    if (scenario_.faults_after_work.count(fault->first) && handlers_[size_t(id)]) {
      std::string served;
      handlers_[size_t(id)](args, served);
      text = std::string(info.Name) + served + ", then -> " + StatusName(fault->second) + " (injected)";
    }
    auto output = scenario_.fault_outputs.find(fault->first);
    const int out = OutArgument(id);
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
    ++unexpected_calls_;
    machine_.RecordCall(id, std::string(info.Name) + ": unexpected call");
    return EFI_UNSUPPORTED;
  }
  std::string text;
  uint64_t result = handlers_[size_t(id)](args, text);
  machine_.RecordCall(id, std::string(info.Name) + text);
  return result;
}

// Each offered service runs in the firmware core; the handler only words the trace. A
// call the core refuses outright is traced as such.
void Platform::InstallDefaultHandlers() {
  auto serve = [this](ServiceId id, const uint64_t *a, std::string &t,
                      const std::function<std::string(uint64_t)> &describe) -> uint64_t {
    EFI_STATUS status = EFI_UNSUPPORTED;
    firmware_.Serve(id, reinterpret_cast<const UINT64 *>(a), &status);
    switch (firmware_.LastRefusal()) {
      case Refusal::BadArguments: t = "(bad arguments) -> Invalid Parameter"; break;
      case Refusal::Unexpected:
        ++unexpected_calls_;
        t = ": unexpected call";
        break;
      case Refusal::None: t = describe(status); break;
    }
    return status;
  };
  auto offer = [this, serve](ServiceId id, std::function<std::string(const uint64_t *, uint64_t)> words) {
    SetHandler(id, [id, serve, words](const uint64_t *a, std::string &t) -> uint64_t {
      return serve(id, a, t, [&](uint64_t status) { return words(a, status); });
    });
  };

  offer(ServiceId::BsLocateProtocol, [this](const uint64_t *a, uint64_t status) {
    return "(" + GuidName(*HostAs<EFI_GUID>(a[0])) + ") -> " + StatusName(status);
  });
  offer(ServiceId::BsFreePool,
        [this](const uint64_t *a, uint64_t status) { return "(" + Describe(a[0]) + ") -> " + StatusName(status); });
  offer(ServiceId::SmmBase2GetSmstLocation,
        [this](const uint64_t *a, uint64_t status) { return "() -> " + StatusName(status) + ", " + Describe(smst()); });
  // The size the caller gave is read before the core answers over it.
  SetHandler(ServiceId::SmmAccess2GetCapabilities, [this, serve](const uint64_t *a, std::string &t) -> uint64_t {
    const uint64_t given = a[1] ? *HostAs<uint64_t>(a[1]) : 0;
    return serve(ServiceId::SmmAccess2GetCapabilities, a, t, [&](uint64_t status) {
      const uint64_t size = *HostAs<uint64_t>(a[1]);
      if (status == EFI_BUFFER_TOO_SMALL)
        return "(size " + std::to_string(given) + ") -> Buffer Too Small, size " + std::to_string(size);
      return "(size " + std::to_string(given) + ", " + Describe(a[2]) + ") -> " + StatusName(status) + ", " +
             std::to_string(size / sizeof(EFI_SMRAM_DESCRIPTOR)) + " range(s)";
    });
  });
  offer(ServiceId::SmmAllocatePool, [this](const uint64_t *a, uint64_t status) {
    if (status != EFI_SUCCESS) return "(" + std::to_string(a[1]) + ") -> " + StatusName(status);
    return "(type " + std::to_string(uint32_t(a[0])) + ", " + std::to_string(a[1]) + ") -> Success, " +
           Describe(*HostAs<uint64_t>(a[2]));
  });
  offer(ServiceId::SmmFreePool,
        [this](const uint64_t *a, uint64_t status) { return "(" + Describe(a[0]) + ") -> " + StatusName(status); });
  SetHandler(ServiceId::SmmInstallProtocolInterface, [this, serve](const uint64_t *a, std::string &t) -> uint64_t {
    const uint64_t given = a[0] ? *HostAs<uint64_t>(a[0]) : 0;
    return serve(ServiceId::SmmInstallProtocolInterface, a, t, [&](uint64_t status) {
      std::string text = "(&Handle=" + (given ? Describe(given) : std::string("NULL")) + ", " +
                         GuidName(*HostAs<EFI_GUID>(a[1])) + ", NATIVE, " + Describe(a[3]) + ") -> " +
                         StatusName(status);
      if (status == EFI_SUCCESS) {
        const uint64_t handle = *HostAs<uint64_t>(a[0]);
        for (const auto &e : SmmDatabase())
          if (e.Handle == handle) {
            text += ", handle #" + std::to_string(e.HandleNumber);
            break;
          }
      }
      return text;
    });
  });
  SetHandler(ServiceId::SmmRegisterProtocolNotify, [this, serve](const uint64_t *a, std::string &t) -> uint64_t {
    const uint64_t given = a[2] ? *HostAs<uint64_t>(a[2]) : 0;
    return serve(ServiceId::SmmRegisterProtocolNotify, a, t, [&](uint64_t status) {
      const std::string guid = GuidName(*HostAs<EFI_GUID>(a[0]));
      if (a[1] != 0) {
        if (status != EFI_SUCCESS) return "(" + guid + ", module function) -> " + StatusName(status);
        return "(" + guid + ", module function) -> Success, registration " + Describe(*HostAs<uint64_t>(a[2]));
      }
      return "(" + guid + ", NULL, registration " + Describe(given) + ") -> " +
             (status == EFI_SUCCESS ? std::string("Success (removed)") : StatusName(status));
    });
  });
  offer(ServiceId::SmmLocateProtocol, [this](const uint64_t *a, uint64_t status) {
    return "(" + GuidName(*HostAs<EFI_GUID>(a[0])) + ") -> " +
           (status == EFI_SUCCESS ? "Success, " + Describe(*HostAs<uint64_t>(a[2])) : StatusName(status));
  });
}

}  // namespace vantrel::sim
