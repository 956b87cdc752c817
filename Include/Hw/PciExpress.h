// PCI Express enhanced configuration: a memory window of 256 MiB in which function
// (bus, device, function) has 4 KiB of registers.
#pragma once

#include "Base.h"

inline constexpr UINT64 PCIE_WINDOW_SIZE = 0x10000000;

inline constexpr UINT64 PcieOffset(UINT64 Bus, UINT64 Device, UINT64 Function, UINT64 Register) {
  return (Bus << 20) | (Device << 15) | (Function << 12) | Register;
}

// The host bridge's (0:0.0) register that holds the platform mode; mode 4 resets the
// primary UART's FIFOs before each message.
inline constexpr UINT16 PCI_HOST_BRIDGE_PLATFORM_MODE = 0xFC;
inline constexpr UINT8 PLATFORM_MODE_FIFO_RESET = 4;
