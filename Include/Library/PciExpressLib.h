// PCI Express configuration access through the memory-mapped window.
#pragma once

#include "Base.h"
#include "Hw/PciExpress.h"

// Bus, device, function and register packed the way the window lays them out.
#define PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, Register) \
  ((((UINTN)(Bus)) << 20) | (((UINTN)(Device)) << 15) | (((UINTN)(Function)) << 12) | ((UINTN)(Register)))
#define PCI_EXPRESS_WINDOW_SIZE PCIE_WINDOW_SIZE

#ifdef __cplusplus
extern "C" {
#endif
UINT8 PciExpressRead8(UINTN Address);
NAMED_FUNCTION UINT8 PciRead8(UINTN Address);
#ifdef __cplusplus
}
#endif
