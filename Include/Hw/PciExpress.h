// PCI Express enhanced configuration: a memory window of 256 MiB in which function
// (bus, device, function) has 4 KiB of registers.
#pragma once

#include "Base.h"

inline constexpr UINT64 PCIE_WINDOW_SIZE = 0x10000000;

inline constexpr UINT64 PcieOffset(UINT64 Bus, UINT64 Device, UINT64 Function, UINT64 Register) {
  return (Bus << 20) | (Device << 15) | (Function << 12) | Register;
}
