// The ACPI power-management timer: a free-running 24-bit count at 3.579545 MHz, read as
// a 32-bit register at the ACPI I/O base plus 8.
#pragma once

#include "Base.h"

inline constexpr UINT16 ACPI_PM_TIMER_OFFSET = 0x08;
inline constexpr UINT32 ACPI_PM_TIMER_MASK = 0x00FFFFFF;
inline constexpr UINT32 ACPI_PM_TIMER_HZ = 3579545;
