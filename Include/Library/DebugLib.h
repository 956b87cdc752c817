// The debug interface: leveled messages, assertions and trace lines, and the three
// call patterns every caller uses. The enable checks test build-time constants, so a
// build that disables printing or assertions loses both the checks and the work.
#pragma once

#include "Base.h"
#include "Pcd.h"

#define DEBUG_INFO 0x00000040ULL
#define DEBUG_VERBOSE 0x00400000ULL
#define DEBUG_ERROR 0x80000000ULL

#ifdef __cplusplus
extern "C" {
#endif

NAMED_FUNCTION VOID DebugPrint(UINTN ErrorLevel, CONST CHAR8 *Format, ...);
VOID DebugVPrint(UINTN ErrorLevel, CONST CHAR8 *Format, VA_LIST VaListMarker);
NAMED_FUNCTION VOID DebugRouteMessage(UINTN ErrorLevel, CONST CHAR8 *Format, VA_LIST VaListMarker,
                                      BASE_LIST BaseListMarker);
NAMED_FUNCTION VOID DebugAssert(CONST CHAR8 *FileName, UINTN LineNumber, CONST CHAR8 *Description);
// A failed status assertion: the print check at DEBUG_ERROR with Format and the status,
// then DebugAssert with the status test's text.
VOID DebugAssertStatus(CONST CHAR8 *FileName, UINTN LineNumber, CONST CHAR8 *Format, EFI_STATUS Status);
NAMED_FUNCTION VOID TraceBegin(UINTN ErrorLevel, CONST CHAR8 *Tag, CONST CHAR8 *Name);
NAMED_FUNCTION VOID TraceEnd(UINTN ErrorLevel, CONST CHAR8 *Tag, CONST CHAR8 *Name, EFI_STATUS Status);
NAMED_FUNCTION RETURN_STATUS BaseDebugLibSerialPortConstructor(VOID);

#ifdef __cplusplus
}
#endif

static inline BOOLEAN DebugAssertEnabled(VOID) {
  return (BOOLEAN)((PcdDebugPropertyMask & DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED) != 0);
}
static inline BOOLEAN DebugPrintEnabled(VOID) {
  return (BOOLEAN)((PcdDebugPropertyMask & DEBUG_PROPERTY_DEBUG_PRINT_ENABLED) != 0);
}
static inline BOOLEAN DebugPrintLevelEnabled(UINTN ErrorLevel) {
  return (BOOLEAN)((ErrorLevel & (UINT64)PcdFixedDebugPrintErrorLevel) != 0);
}

// Print check: DEBUG ((Level, Format, ...)).
#define _DEBUG_PRINT(PrintLevel, ...)         \
  do {                                        \
    if (DebugPrintLevelEnabled(PrintLevel)) { \
      DebugPrint(PrintLevel, ##__VA_ARGS__);  \
    }                                         \
  } while (FALSE)
#define _DEBUG(Expression) _DEBUG_PRINT Expression
#define DEBUG(Expression)      \
  do {                         \
    if (DebugPrintEnabled()) { \
      _DEBUG(Expression);      \
    }                          \
  } while (FALSE)

// Assertion check at a fixed site: the file name and line are the ones the site
// reports, and the description is the condition's text after macro expansion.
#define _ASSERT_REPORT(FileName, LineNumber, Expression) DebugAssert(FileName, LineNumber, #Expression)
#define _ASSERT_REPORT_EXPANDED(FileName, LineNumber, Expression) _ASSERT_REPORT(FileName, LineNumber, Expression)
#define ASSERT_AT(FileName, LineNumber, Expression)                \
  do {                                                             \
    if (DebugAssertEnabled()) {                                    \
      if (!(Expression)) {                                         \
        _ASSERT_REPORT_EXPANDED(FileName, LineNumber, Expression); \
      }                                                            \
    }                                                              \
  } while (FALSE)

// Status assertions at a fixed site. The status variable is named Status at every
// site, so the description reads "!(((INTN)(RETURN_STATUS)(Status)) < 0)".
// The report itself is one call, DebugAssertStatus, so that each site costs a test and
// a call.
#define _ASSERT_STATUS_AT(FileName, LineNumber, Text, StatusParameter)  \
  do {                                                                  \
    if (DebugAssertEnabled()) {                                         \
      if (EFI_ERROR(StatusParameter)) {                                 \
        DebugAssertStatus(FileName, LineNumber, Text, StatusParameter); \
      }                                                                 \
    }                                                                   \
  } while (FALSE)
#define ASSERT_EFI_ERROR_AT(FileName, LineNumber, StatusParameter) \
  _ASSERT_STATUS_AT(FileName, LineNumber, "\nASSERT_EFI_ERROR (Status = %r)\n", StatusParameter)
#define ASSERT_RETURN_ERROR_AT(FileName, LineNumber, StatusParameter) \
  _ASSERT_STATUS_AT(FileName, LineNumber, "\nASSERT_RETURN_ERROR (Status = %r)\n", StatusParameter)
