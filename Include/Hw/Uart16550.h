// 16550 UART registers by their datasheet names: offsets from the base port and the
// bits the console and its model use. The module, the simulator's device model and the
// QEMU harness share them.
#pragma once

#include "Base.h"

// Legacy ports of the two UARTs.
inline constexpr UINT16 UART_COM1_BASE = 0x3F8;
inline constexpr UINT16 UART_COM2_BASE = 0x2F8;

// Register offsets (DLAB is LCR bit 7).
inline constexpr UINT8 UART_RBR = 0;  // receiver buffer (read, DLAB 0)
inline constexpr UINT8 UART_THR = 0;  // transmitter holding register (write, DLAB 0)
inline constexpr UINT8 UART_DLL = 0;  // divisor latch, low byte (DLAB 1)
inline constexpr UINT8 UART_IER = 1;  // interrupt enable (DLAB 0)
inline constexpr UINT8 UART_DLM = 1;  // divisor latch, high byte (DLAB 1)
inline constexpr UINT8 UART_IIR = 2;  // interrupt identification (read)
inline constexpr UINT8 UART_FCR = 2;  // FIFO control (write)
inline constexpr UINT8 UART_LCR = 3;  // line control
inline constexpr UINT8 UART_MCR = 4;  // modem control
inline constexpr UINT8 UART_LSR = 5;  // line status
inline constexpr UINT8 UART_MSR = 6;  // modem status
inline constexpr UINT8 UART_SCR = 7;  // scratch

inline constexpr UINT8 UART_IER_ETBEI = 0x02;   // transmitter holding register empty interrupt
inline constexpr UINT8 UART_IIR_FIFOS = 0xC0;   // bits 7..6: FIFOs enabled
inline constexpr UINT8 UART_FCR_FIFOE = 0x01;   // FIFO enable
inline constexpr UINT8 UART_FCR_RFIFOR = 0x02;  // receiver FIFO reset
inline constexpr UINT8 UART_FCR_XFIFOR = 0x04;  // transmitter FIFO reset
inline constexpr UINT8 UART_FCR_FIFO64 = 0x20;  // 64-byte FIFO (16750)
inline constexpr UINT8 UART_LCR_WLS = 0x03;     // word length select: 5 + WLS data bits
inline constexpr UINT8 UART_LCR_STB = 0x04;     // two stop bits (one and a half with 5 data bits)
inline constexpr UINT8 UART_LCR_PEN = 0x08;     // parity enable
inline constexpr UINT8 UART_LCR_EPS = 0x10;     // even parity select
inline constexpr UINT8 UART_LCR_SP = 0x20;      // stick parity: the bit is the inverse of EPS
inline constexpr UINT8 UART_LCR_BREAK = 0x40;   // set break
inline constexpr UINT8 UART_LCR_DLAB = 0x80;    // divisor latch access
inline constexpr UINT8 UART_MCR_LOOP = 0x10;    // loopback
inline constexpr UINT8 UART_LSR_THRE = 0x20;    // transmitter holding register empty
inline constexpr UINT8 UART_LSR_TEMT = 0x40;    // transmitter empty (holding and shift register)

// The character frame an LCR value selects: data bits, parity, stop bits.
constexpr UINT32 UartLcrDataBits(UINT8 Lcr) { return 5 + (Lcr & UART_LCR_WLS); }
// Stop bits in half bit times: 2, or 3 or 4 with STB (one and a half with 5 data bits).
constexpr UINT32 UartLcrStopHalfBits(UINT8 Lcr) {
  return (Lcr & UART_LCR_STB) ? (UartLcrDataBits(Lcr) == 5 ? 3 : 4) : 2;
}
// The parity as a letter: N none, O odd, E even, M mark (stick 1), S space (stick 0).
constexpr char UartLcrParity(UINT8 Lcr) {
  if (!(Lcr & UART_LCR_PEN)) return 'N';
  if (Lcr & UART_LCR_SP) return (Lcr & UART_LCR_EPS) ? 'S' : 'M';
  return (Lcr & UART_LCR_EPS) ? 'E' : 'O';
}
// A whole character in half bit times: start bit, data, parity, stop bits.
constexpr UINT32 UartLcrFrameHalfBits(UINT8 Lcr) {
  return 2 * (1 + UartLcrDataBits(Lcr) + (UartLcrParity(Lcr) == 'N' ? 0 : 1)) + UartLcrStopHalfBits(Lcr);
}
