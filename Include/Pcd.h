// Build-time settings of the module. A build changes one by defining the macro on the
// compiler's command line (the test variants do); module code reads the constants.
#pragma once

#include "Base.h"

#ifndef VANTREL_DEBUG_PROPERTY_MASK
#define VANTREL_DEBUG_PROPERTY_MASK 0x1F
#endif
#ifndef VANTREL_FIXED_DEBUG_PRINT_ERROR_LEVEL
#define VANTREL_FIXED_DEBUG_PRINT_ERROR_LEVEL 0xFFFFFFFFU
#endif
#ifndef VANTREL_DEBUG_LEVEL_DEFAULT
#define VANTREL_DEBUG_LEVEL_DEFAULT 0x00000000U
#endif

// Debug property mask bits.
#define DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED 0x01
#define DEBUG_PROPERTY_DEBUG_PRINT_ENABLED 0x02
#define DEBUG_PROPERTY_DEBUG_CODE_ENABLED 0x04
#define DEBUG_PROPERTY_CLEAR_MEMORY_ENABLED 0x08
#define DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED 0x10
#define DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED 0x20

inline constexpr UINT8 PcdDebugPropertyMask = VANTREL_DEBUG_PROPERTY_MASK;
inline constexpr UINT32 PcdFixedDebugPrintErrorLevel = VANTREL_FIXED_DEBUG_PRINT_ERROR_LEVEL;
inline constexpr CONST CHAR8 *gEfiCallerBaseName = "Vantrel";

// Serial console.
inline constexpr UINT16 PcdSerialRegisterBase = 0x3F8;
inline constexpr UINT16 PcdSerialRegisterStride = 1;
inline constexpr UINT8 PcdSerialLineControl = 0x03;
inline constexpr UINT8 PcdSerialFifoControl = 0x07;
inline constexpr BOOLEAN PcdSerialUseHardwareFlowControl = FALSE;

// ACPI power-management timer.
inline constexpr UINT16 PcdAcpiIoPortBaseAddress = 0x500;
inline constexpr UINT16 PcdAcpiIoPciBarRegisterOffset = 0;

#ifdef __cplusplus
extern "C" {
#endif
// Base of the PCI Express configuration window; a writable module setting.
extern UINT64 PcdPciExpressBaseAddress;
#ifdef __cplusplus
}
#endif
