// PCI Express configuration reads through the memory-mapped window.
#include "Library/PciExpressLib.h"
#include "Cpu.h"
#include "Pcd.h"

extern "C" {

NAMED_VARIABLE UINT64 PcdPciExpressBaseAddress = VANTREL_BOARD_PcdPciExpressBaseAddress;

UINT8 PciExpressRead8(UINTN Address) {
  // The window covers 256 buses; an offset beyond it reads as an absent device.
  if (Address >= PCI_EXPRESS_WINDOW_SIZE) {
    return 0xFF;
  }
  return MmioRead8((UINTN)PcdPciExpressBaseAddress + Address);
}

UINT8 PciRead8(UINTN Address) { return PciExpressRead8(Address); }

}  // extern "C"
