// What identifies the module's firmware file. The file GUID lives here and nowhere else.
#pragma once

#include "Host/Version.h"
#include "PackageGuid.h"

#include <cstdint>

namespace vantrel::package {

// File name of the module's FFS file: {8F0519C4-73A1-4D40-B7B1-CE98979F6677}.
inline constexpr Guid kModuleFileGuid =
    Guid::FromFields(0x8F0519C4, 0x73A1, 0x4D40, {0xB7, 0xB1, 0xCE, 0x98, 0x97, 0x9F, 0x66, 0x77});

// Name in the file's user-interface section.
inline constexpr const char *kModuleName = "Vantrel";

// Version section contents.
inline constexpr std::uint16_t kModuleBuildNumber = 0;
inline constexpr const char *kModuleVersion = host::kProjectVersion;

// The module depends on nothing the SMM core does not provide before dispatching drivers.
inline constexpr const char *kModuleDepex = "TRUE END";

}  // namespace vantrel::package
