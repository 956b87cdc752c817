// The Super I/O's configuration ports and registers, and this board's UART devices.
#pragma once

#include "Base.h"

inline constexpr UINT16 SIO_INDEX_PORT = 0x4E;
inline constexpr UINT16 SIO_DATA_PORT = 0x4F;

inline constexpr UINT8 SIO_LDN = 0x07;       // logical device number
inline constexpr UINT8 SIO_ACTIVATE = 0x30;  // bit 0: the selected device is active
inline constexpr UINT8 SIO_IO_BASE_HIGH = 0x60;
inline constexpr UINT8 SIO_IO_BASE_LOW = 0x61;
inline constexpr UINT8 SIO_IRQ = 0x70;
inline constexpr UINT8 SIO_DEVICE_REGISTERS = 0x30;  // registers from here on belong to the selected device

// Logical devices of the two UARTs on this board.
inline constexpr UINT8 SIO_LDN_UART_PRIMARY = 0x03;    // at 0x3F8, IRQ 4
inline constexpr UINT8 SIO_LDN_UART_SECONDARY = 0x02;  // at 0x2F8, IRQ 3
