// Output-only serial console on the two legacy 16550 UARTs. Every byte goes to the
// primary (the register base) and then to the secondary; output is polled.
#include "Library/IoLib.h"
#include "Library/PciExpressLib.h"
#include "Library/SerialPortLib.h"
#include "Hw/Cmos.h"
#include "Hw/PciExpress.h"
#include "Hw/Uart16550.h"
#include "Pcd.h"

constexpr UINTN SERIAL_SECONDARY_REGISTER_BASE = UART_COM2_BASE;

// Writing all three FIFO control bits enables the FIFOs and empties both of them.
constexpr UINT8 SERIAL_FCR_RESET_FIFOS = UART_FCR_FIFOE | UART_FCR_RFIFOR | UART_FCR_XFIFOR;

constexpr UINTN SERIAL_FIFO_CHUNK = 16;
constexpr UINT32 SERIAL_MAX_BAUD_RATE = 115200;

constexpr UINTN PLATFORM_MODE_REGISTER = PCI_EXPRESS_LIB_ADDRESS(0, 0, 0, PCI_HOST_BRIDGE_PLATFORM_MODE);

// Upper bound on the polls of one status wait. A legacy I/O read costs about 1 us, so
// 50,000 polls are about 50 ms: three times the 16.7 ms a full 16-byte FIFO needs to
// drain at 9600 bit/s (10 bits per character), the slowest rate the console uses. A
// UART that has not drained by then is taken to be stuck; the operation carries on as
// if the wait had succeeded, so a dead port cannot hang boot and the other UART still
// gets every byte.
constexpr UINTN SERIAL_STATUS_POLL_LIMIT = 50000;

extern "C" {

UINT8 UartReadReg(UINTN Base, UINTN Offset) { return IoRead8(Base + Offset * PcdSerialRegisterStride); }

UINT8 UartWriteReg(UINTN Base, UINTN Offset, UINT8 Value) {
  return IoWrite8(Base + Offset * PcdSerialRegisterStride, Value);
}

// Polls LSR until all bits of Mask are set, at most SERIAL_STATUS_POLL_LIMIT times.
STATIC VOID UartWaitLineStatus(UINTN Base, UINT8 Mask) {
  for (UINTN Polls = SERIAL_STATUS_POLL_LIMIT; Polls != 0; Polls--) {  // counted down: one test a poll
    if ((UartReadReg(Base, UART_LSR) & Mask) == Mask) {
      return;
    }
  }
}

STATIC VOID UartProgram(UINTN Base, UINT32 Divisor) {
  UartWaitLineStatus(Base, UART_LSR_TEMT | UART_LSR_THRE);
  UartWriteReg(Base, UART_LCR, UART_LCR_DLAB);
  UartWriteReg(Base, UART_DLM, (UINT8)(Divisor >> 8));
  UartWriteReg(Base, UART_DLL, (UINT8)(Divisor & 0xFF));
  UartWriteReg(Base, UART_LCR, (UINT8)(PcdSerialLineControl & 0x3F));
  UartWriteReg(Base, UART_FCR, 0x00);
  UartWriteReg(Base, UART_FCR, (UINT8)(PcdSerialFifoControl & (UART_FCR_FIFOE | UART_FCR_FIFO64)));
  UartWriteReg(Base, UART_IER, 0x00);
  UartWriteReg(Base, UART_MCR, 0x00);
}

// Programs the UART unless its line format and divisor already are the wanted ones.
STATIC VOID UartInitialize(UINTN Base, UINT32 Divisor) {
  UINT8 Lcr = UartReadReg(Base, UART_LCR);
  BOOLEAN FormatMatches = (BOOLEAN)((Lcr & 0x3F) == (PcdSerialLineControl & 0x3F));

  Lcr = UartReadReg(Base, UART_LCR);
  UartWriteReg(Base, UART_LCR, (UINT8)(Lcr | UART_LCR_DLAB));
  UINT32 CurrentDivisor = (UINT32)UartReadReg(Base, UART_DLM) << 8;
  CurrentDivisor |= UartReadReg(Base, UART_DLL);
  // A UART kept as it is must not stay in break (LCR bit 6): nothing it sent could be
  // read. One programmed anew gets its whole LCR rewritten anyway.
  BOOLEAN Keep = (BOOLEAN)(FormatMatches && CurrentDivisor == Divisor);
  Lcr = UartReadReg(Base, UART_LCR);
  UartWriteReg(Base, UART_LCR, (UINT8)(Lcr & ~(Keep ? (UART_LCR_DLAB | UART_LCR_BREAK) : UART_LCR_DLAB)));

  if (Keep) {
    return;
  }
  UartProgram(Base, Divisor);
}

// Each byte to the primary's transmit register, then to the secondary's. Unrolled: a
// byte costs its load and two port writes, little else.
inline __attribute__((always_inline)) VOID UartWriteBoth(CONST UINT8 *Bytes, UINTN Count) {
#pragma GCC unroll 4
  for (UINTN Index = 0; Index < Count; Index++) {
    UINT8 Byte = Bytes[Index];
    UartWriteReg(PcdSerialRegisterBase, UART_THR, Byte);
    UartWriteReg(SERIAL_SECONDARY_REGISTER_BASE, UART_THR, Byte);
  }
}

RETURN_STATUS SerialPortInitialize(VOID) {
  RETURN_STATUS Status = PlatformSerialPortInit();
  if (RETURN_ERROR(Status)) {
    return Status;
  }

  IoWrite8(CMOS_INDEX_PORT, CMOS_SERIAL_RATE);
  UINT8 RateSelect = (UINT8)(IoRead8(CMOS_DATA_PORT) & CMOS_SERIAL_RATE_MASK);
  UINT32 Divisor = SERIAL_MAX_BAUD_RATE / CMOS_SERIAL_RATES[RateSelect >> CMOS_SERIAL_RATE_SHIFT];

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
    UartWaitLineStatus(PcdSerialRegisterBase, UART_LSR_TEMT | UART_LSR_THRE);
    UartWaitLineStatus(SERIAL_SECONDARY_REGISTER_BASE, UART_LSR_TEMT | UART_LSR_THRE);
    return 0;
  }

  if (ResetMode) {
    // The reset discards what the primary still holds: let the previous write drain first.
    UartWaitLineStatus(PcdSerialRegisterBase, UART_LSR_TEMT | UART_LSR_THRE);
    UartWriteReg(PcdSerialRegisterBase, UART_FCR, SERIAL_FCR_RESET_FIFOS);
  }

  UINT8 *Next = Buffer;
  UINTN Remaining = NumberOfBytes;
  while (Remaining > 0) {
    // The primary's FIFO status decides whether output goes on; the secondary's is not read.
    UINT8 Fifos = (UINT8)(UartReadReg(PcdSerialRegisterBase, UART_IIR) & UART_IIR_FIFOS);
    if (Fifos == 0 || (ResetMode && Fifos != UART_IIR_FIFOS)) {
      return 0;
    }
    UartWaitLineStatus(PcdSerialRegisterBase, UART_LSR_TEMT);
    UartWaitLineStatus(SERIAL_SECONDARY_REGISTER_BASE, UART_LSR_TEMT);

    // Both transmit FIFOs were just found empty: a chunk goes out without status reads.
    UINTN Chunk = Remaining < SERIAL_FIFO_CHUNK ? Remaining : SERIAL_FIFO_CHUNK;
    UartWriteBoth(Next, Chunk);
    Next += Chunk;
    Remaining -= Chunk;
  }
  return NumberOfBytes;
}

}  // extern "C"
