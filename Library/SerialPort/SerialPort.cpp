// Output-only serial console on the two legacy 16550 UARTs. Every byte goes to the
// primary (the register base) and then to the secondary; output is polled.
#include "Library/IoLib.h"
#include "Library/PciExpressLib.h"
#include "Library/SerialPortLib.h"
#include "Pcd.h"

#define SERIAL_SECONDARY_REGISTER_BASE 0x2F8

// 16550 register offsets.
#define R_UART_TXBUF 0  // THR (DLAB 0)
#define R_UART_BAUD_LOW 0  // DLL (DLAB 1)
#define R_UART_BAUD_HIGH 1  // DLM (DLAB 1)
#define R_UART_IER 1
#define R_UART_IIR 2
#define R_UART_FCR 2
#define R_UART_LCR 3
#define R_UART_MCR 4
#define R_UART_LSR 5

#define B_UART_LCR_DLAB 0x80
#define B_UART_LCR_BREAK 0x40
#define B_UART_IIR_FIFOS 0xC0
#define B_UART_LSR_TXRDY 0x20
#define B_UART_LSR_TEMT 0x40
#define B_UART_FCR_FIFOE 0x01
#define B_UART_FCR_FIFO64 0x20
#define V_UART_FCR_RESET_FIFOS 0x07

#define SERIAL_FIFO_CHUNK 16
#define SERIAL_MAX_BAUD_RATE 115200

#define CMOS_INDEX_PORT 0x70
#define CMOS_DATA_PORT 0x71
#define CMOS_SERIAL_RATE 0x6F
#define CMOS_SERIAL_RATE_MASK 0x06

#define PLATFORM_MODE_REGISTER PCI_EXPRESS_LIB_ADDRESS(0, 0, 0, 0xFC)
#define PLATFORM_MODE_FIFO_RESET 4

// Upper bound on the polls of one status wait. A legacy I/O read costs about 1 us, so
// 50,000 polls are about 50 ms: three times the 16.7 ms a full 16-byte FIFO needs to
// drain at 9600 bit/s (10 bits per character), the slowest rate the console uses. A
// UART that has not drained by then is taken to be stuck; the operation carries on as
// if the wait had succeeded, so a dead port cannot hang boot and the other UART still
// gets every byte.
#define SERIAL_STATUS_POLL_LIMIT 50000

extern "C" {

STATIC CONST UINT32 mSerialRates[] = {115200, 57600, 19200, 9600};

UINT8 UartReadReg(UINTN Base, UINTN Offset) { return IoRead8(Base + Offset * PcdSerialRegisterStride); }

UINT8 UartWriteReg(UINTN Base, UINTN Offset, UINT8 Value) {
  return IoWrite8(Base + Offset * PcdSerialRegisterStride, Value);
}

// Polls LSR until all bits of Mask are set, at most SERIAL_STATUS_POLL_LIMIT times.
STATIC VOID UartWaitLineStatus(UINTN Base, UINT8 Mask) {
  for (UINTN Poll = 0; Poll < SERIAL_STATUS_POLL_LIMIT; Poll++) {
    if ((UartReadReg(Base, R_UART_LSR) & Mask) == Mask) {
      return;
    }
  }
}

STATIC VOID UartProgram(UINTN Base, UINT32 Divisor) {
  UartWaitLineStatus(Base, B_UART_LSR_TEMT | B_UART_LSR_TXRDY);
  UartWriteReg(Base, R_UART_LCR, B_UART_LCR_DLAB);
  UartWriteReg(Base, R_UART_BAUD_HIGH, (UINT8)(Divisor >> 8));
  UartWriteReg(Base, R_UART_BAUD_LOW, (UINT8)(Divisor & 0xFF));
  UartWriteReg(Base, R_UART_LCR, (UINT8)(PcdSerialLineControl & 0x3F));
  UartWriteReg(Base, R_UART_FCR, 0x00);
  UartWriteReg(Base, R_UART_FCR, (UINT8)(PcdSerialFifoControl & (B_UART_FCR_FIFOE | B_UART_FCR_FIFO64)));
  UartWriteReg(Base, R_UART_IER, 0x00);
  UartWriteReg(Base, R_UART_MCR, 0x00);
}

// Programs the UART unless its line format and divisor already are the wanted ones.
STATIC VOID UartInitialize(UINTN Base, UINT32 Divisor) {
  UINT8 Lcr = UartReadReg(Base, R_UART_LCR);
  BOOLEAN FormatMatches = (BOOLEAN)((Lcr & 0x3F) == (PcdSerialLineControl & 0x3F));

  Lcr = UartReadReg(Base, R_UART_LCR);
  UartWriteReg(Base, R_UART_LCR, (UINT8)(Lcr | B_UART_LCR_DLAB));
  UINT32 CurrentDivisor = (UINT32)UartReadReg(Base, R_UART_BAUD_HIGH) << 8;
  CurrentDivisor |= UartReadReg(Base, R_UART_BAUD_LOW);
  // A UART kept as it is must not stay in break (LCR bit 6): nothing it sent could be
  // read. One programmed anew gets its whole LCR rewritten anyway.
  BOOLEAN Keep = (BOOLEAN)(FormatMatches && CurrentDivisor == Divisor);
  Lcr = UartReadReg(Base, R_UART_LCR);
  UartWriteReg(Base, R_UART_LCR, (UINT8)(Lcr & ~(Keep ? (B_UART_LCR_DLAB | B_UART_LCR_BREAK) : B_UART_LCR_DLAB)));

  if (Keep) {
    return;
  }
  UartProgram(Base, Divisor);
}

RETURN_STATUS SerialPortInitialize(VOID) {
  RETURN_STATUS Status = PlatformSerialPortInit();
  if (RETURN_ERROR(Status)) {
    return Status;
  }

  IoWrite8(CMOS_INDEX_PORT, CMOS_SERIAL_RATE);
  UINT8 RateSelect = (UINT8)(IoRead8(CMOS_DATA_PORT) & CMOS_SERIAL_RATE_MASK);
  UINT32 Divisor = SERIAL_MAX_BAUD_RATE / mSerialRates[RateSelect >> 1];

  UartInitialize(PcdSerialRegisterBase, Divisor);
  UartInitialize(SERIAL_SECONDARY_REGISTER_BASE, Divisor);
  return RETURN_SUCCESS;
}

UINTN SerialPortWrite(UINT8 *Buffer, UINTN NumberOfBytes) {
  if (Buffer == NULL) {
    return 0;
  }
  BOOLEAN ResetMode = (BOOLEAN)(PciRead8(PLATFORM_MODE_REGISTER) == PLATFORM_MODE_FIFO_RESET);

  if (NumberOfBytes == 0) {
    // Flush: both holding registers and transmitters empty.
    UartWaitLineStatus(PcdSerialRegisterBase, B_UART_LSR_TEMT | B_UART_LSR_TXRDY);
    UartWaitLineStatus(SERIAL_SECONDARY_REGISTER_BASE, B_UART_LSR_TEMT | B_UART_LSR_TXRDY);
    return 0;
  }

  if (ResetMode) {
    // The reset discards what the primary still holds: let the previous write drain first.
    UartWaitLineStatus(PcdSerialRegisterBase, B_UART_LSR_TEMT | B_UART_LSR_TXRDY);
    UartWriteReg(PcdSerialRegisterBase, R_UART_FCR, V_UART_FCR_RESET_FIFOS);
  }

  UINT8 *Next = Buffer;
  UINTN Remaining = NumberOfBytes;
  while (Remaining > 0) {
    // The primary's FIFO status decides whether output goes on; the secondary's is not read.
    UINT8 Fifos = (UINT8)(UartReadReg(PcdSerialRegisterBase, R_UART_IIR) & B_UART_IIR_FIFOS);
    if (Fifos == 0 || (ResetMode && Fifos != B_UART_IIR_FIFOS)) {
      return 0;
    }
    UartWaitLineStatus(PcdSerialRegisterBase, B_UART_LSR_TEMT);
    UartWaitLineStatus(SERIAL_SECONDARY_REGISTER_BASE, B_UART_LSR_TEMT);

    // Both transmit FIFOs were just found empty: a chunk goes out without status reads.
    UINTN Chunk = Remaining < SERIAL_FIFO_CHUNK ? Remaining : SERIAL_FIFO_CHUNK;
    // Unrolled: a byte costs its load and two port writes, little else.
#pragma GCC unroll 4
    for (UINTN Index = 0; Index < Chunk; Index++) {
      UINT8 Byte = Next[Index];
      UartWriteReg(PcdSerialRegisterBase, R_UART_TXBUF, Byte);
      UartWriteReg(SERIAL_SECONDARY_REGISTER_BASE, R_UART_TXBUF, Byte);
    }
    Next += Chunk;
    Remaining -= Chunk;
  }
  return NumberOfBytes;
}

}  // extern "C"
