// The services of the firmware core, as the simulator names them.
#pragma once

#include <cstddef>
#include <string>

#include "FirmwareCore/Services.h"

namespace vantrel::sim {

using FirmwareCore::Info;
using FirmwareCore::ServiceId;
using FirmwareCore::ServiceInfo;
constexpr size_t kServiceCount = FirmwareCore::kServiceCount;
constexpr size_t kMaxServiceArgs = FirmwareCore::kMaxServiceArgs;

// Looks a service up by its name ("SmmInstallProtocolInterface", "LocateProtocol", ...).
inline bool FindService(const std::string &name, ServiceId &id) { return FirmwareCore::FindService(name.c_str(), &id); }

}  // namespace vantrel::sim
