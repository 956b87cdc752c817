// Build-time settings of the module. Their values come from the board file the module
// is built for (boards/default.conf unless the build names another), through the
// BoardSettings.h that the board tool writes from it; module code reads the constants.
#pragma once

#include "Base.h"
#include "BoardSettings.h"

// Debug property mask bits.
#define DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED 0x01
#define DEBUG_PROPERTY_DEBUG_PRINT_ENABLED 0x02
#define DEBUG_PROPERTY_DEBUG_CODE_ENABLED 0x04
#define DEBUG_PROPERTY_CLEAR_MEMORY_ENABLED 0x08
#define DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED 0x10
#define DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED 0x20

inline constexpr UINT8 PcdDebugPropertyMask = VANTREL_BOARD_PcdDebugPropertyMask;
inline constexpr UINT32 PcdFixedDebugPrintErrorLevel = VANTREL_BOARD_PcdFixedDebugPrintErrorLevel;
// Default console error level; 0: the level comes from CMOS.
inline constexpr UINT32 PcdDebugLevelDefault = VANTREL_BOARD_PcdDebugLevelDefault;
inline constexpr CONST CHAR8 *gEfiCallerBaseName = "Vantrel";

// Serial console.
inline constexpr UINT16 PcdSerialRegisterBase = VANTREL_BOARD_PcdSerialRegisterBase;
inline constexpr UINT16 PcdSerialRegisterStride = VANTREL_BOARD_PcdSerialRegisterStride;
inline constexpr UINT8 PcdSerialLineControl = VANTREL_BOARD_PcdSerialLineControl;
inline constexpr UINT8 PcdSerialFifoControl = VANTREL_BOARD_PcdSerialFifoControl;
inline constexpr BOOLEAN PcdSerialUseHardwareFlowControl = VANTREL_BOARD_PcdSerialUseHardwareFlowControl;

// ACPI power-management timer.
inline constexpr UINT16 PcdAcpiIoPortBaseAddress = VANTREL_BOARD_PcdAcpiIoPortBaseAddress;
inline constexpr UINT16 PcdAcpiIoPciBarRegisterOffset = VANTREL_BOARD_PcdAcpiIoPciBarRegisterOffset;

#ifdef __cplusplus
extern "C" {
#endif
// Base of the PCI Express configuration window; a writable module setting, starting at
// the board's value.
extern UINT64 PcdPciExpressBaseAddress;
#ifdef __cplusplus
}
#endif
