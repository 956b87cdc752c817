// Super I/O routing of the two legacy UARTs: logical device 3 at 0x3F8 (IRQ 4) and
// logical device 2 at 0x2F8 (IRQ 3), programmed only when neither is active yet.
#include "Library/IoLib.h"
#include "Library/SerialPortLib.h"
#include "Hw/SuperIo.h"

typedef struct {
  UINT8 Register;
  UINT8 Value;
} SIO_CONFIG_PAIR;

extern "C" {

// Written in order, register number to the index port, then the value to the data port.
// Never written: read-only data.
CONST SIO_CONFIG_PAIR mSioUartConfigTable[10] = {
    {0x07, 0x03},                // select logical device 3
    {0x60, 0x03},                // I/O base 0x3F8
    {0x61, 0xF8}, {0x70, 0x04},  // IRQ 4
    {0x30, 0x01},                // activate
    {0x07, 0x02},                // select logical device 2
    {0x60, 0x02},                // I/O base 0x2F8
    {0x61, 0xF8}, {0x70, 0x03},  // IRQ 3
    {0x30, 0x01},                // activate
};
static_assert(sizeof(mSioUartConfigTable) == 20, "ten register/value byte pairs");

STATIC UINT8 SioReadActivate(UINT8 LogicalDevice) {
  IoWrite8(SIO_INDEX_PORT, SIO_LDN);
  IoWrite8(SIO_DATA_PORT, LogicalDevice);
  IoWrite8(SIO_INDEX_PORT, SIO_ACTIVATE);
  return IoRead8(SIO_DATA_PORT);
}

VOID SioUartSetup(VOID) {
  UINT8 PrimaryActive = SioReadActivate(SIO_LDN_UART_PRIMARY);
  UINT8 SecondaryActive = SioReadActivate(SIO_LDN_UART_SECONDARY);
  // Only the exact value 1 means active; 0xFF (no chip answering) does not.
  if (PrimaryActive == 1 || SecondaryActive == 1) {
    return;
  }
  for (UINTN Index = 0; Index < ARRAY_SIZE(mSioUartConfigTable); Index++) {
    IoWrite8(SIO_INDEX_PORT, mSioUartConfigTable[Index].Register);
    IoWrite8(SIO_DATA_PORT, mSioUartConfigTable[Index].Value);
  }
}

RETURN_STATUS PlatformSerialPortInit(VOID) {
  SioUartSetup();
  return RETURN_SUCCESS;
}

}  // extern "C"
