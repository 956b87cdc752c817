// CMOS RAM behind its index and data ports, and the bytes this board keeps there.
#pragma once

#include "Base.h"

inline constexpr UINT16 CMOS_INDEX_PORT = 0x70;
inline constexpr UINT16 CMOS_DATA_PORT = 0x71;
inline constexpr UINT8 CMOS_NMI_DISABLE = 0x80;  // index bit 7 masks NMI; not part of the address
inline constexpr UINT8 CMOS_INDEX_MASK = 0x7F;

// This board's bytes: the console rate select and the console error level (4 bytes,
// least significant first).
inline constexpr UINT8 CMOS_SERIAL_RATE = 0x6F;
inline constexpr UINT8 CMOS_DEBUG_LEVEL = 0x7A;

// CMOS_SERIAL_RATE bits 2..1 select the console's rate, in bit/s, from this table.
inline constexpr UINT8 CMOS_SERIAL_RATE_MASK = 0x06;
inline constexpr UINT8 CMOS_SERIAL_RATE_SHIFT = 1;
inline constexpr UINT32 CMOS_SERIAL_RATES[] = {115200, 57600, 19200, 9600};
