// Status codes by name, as "%r" prints them: a warning by its value (0 is success),
// an error by its low bits. The module's print library and the tools that decode
// statuses share these tables.
#pragma once

#include "Base.h"

inline constexpr CONST CHAR8 *CONST gStatusWarningNames[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
    "Warning File System",
    "Warning Reset Required",
};

inline constexpr CONST CHAR8 *CONST gStatusErrorNames[] = {
    nullptr,  // an error with zero low bits has no name
    "Load Error",
    "Invalid Parameter",
    "Unsupported",
    "Bad Buffer Size",
    "Buffer Too Small",
    "Not Ready",
    "Device Error",
    "Write Protected",
    "Out of Resources",
    "Volume Corrupt",
    "Volume Full",
    "No Media",
    "Media changed",
    "Not Found",
    "Access Denied",
    "No Response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP Error",
    "TFTP Error",
    "Protocol Error",
    "Incompatible Version",
    "Security Violation",
    "CRC Error",
    "End of Media",
    "Reserved (29)",
    "Reserved (30)",
    "End of File",
    "Invalid Language",
    "Compromised Data",
    "IP Address Conflict",
    "HTTP Error",
};
static_assert(ARRAY_SIZE(gStatusWarningNames) == 8 && ARRAY_SIZE(gStatusErrorNames) == 36, "status names");

// The name of a status, or nullptr when it has none (then "%08X" of its low 32 bits).
inline constexpr CONST CHAR8 *StatusNameOf(UINT64 Status) {
  const UINT64 Low = Status & ~MAX_BIT;
  if ((Status & MAX_BIT) != 0) {
    return Low < ARRAY_SIZE(gStatusErrorNames) ? gStatusErrorNames[Low] : nullptr;
  }
  return Status < ARRAY_SIZE(gStatusWarningNames) ? gStatusWarningNames[Status] : nullptr;
}
