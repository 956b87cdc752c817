// The debug library: leveled messages routed to the debug message protocol and the
// serial console, assertion lines on the serial console, trace lines, and the
// constructor that brings the console up.
#include "Base.h"
#include "Cpu.h"
#include "Pcd.h"
#include "Library/BaseLib.h"
#include "Library/DebugLib.h"
#include "Library/PlatformDebugHooks.h"
#include "Library/PrintLib.h"
#include "Library/SerialPortLib.h"

namespace {
// One message: at most 255 characters and the terminating zero.
constexpr UINTN MAX_DEBUG_MESSAGE_LENGTH = 0x100;

UINTN FormatMessage(CHAR8 *Buffer, CONST CHAR8 *Format, VA_LIST VaListMarker, BASE_LIST BaseListMarker) {
  if (BaseListMarker != nullptr) {
    return AsciiBSPrint(Buffer, MAX_DEBUG_MESSAGE_LENGTH, Format, BaseListMarker);
  }
  return AsciiVSPrint(Buffer, MAX_DEBUG_MESSAGE_LENGTH, Format, VaListMarker);
}
}  // namespace

extern "C" {

RETURN_STATUS BaseDebugLibSerialPortConstructor(VOID) { return SerialPortInitialize(); }

VOID DebugPrint(UINTN ErrorLevel, CONST CHAR8 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  DebugVPrint(ErrorLevel, Format, Marker);
  VA_END(Marker);
}

VOID DebugVPrint(UINTN ErrorLevel, CONST CHAR8 *Format, VA_LIST VaListMarker) {
  DebugRouteMessage(ErrorLevel, Format, VaListMarker, nullptr);
}

// The protocol is served first, the console second; the text is formatted at most
// once, and only when a sink takes it. Both filters are asked for every message.
VOID DebugRouteMessage(UINTN ErrorLevel, CONST CHAR8 *Format, VA_LIST VaListMarker, BASE_LIST BaseListMarker) {
  CHAR8 Buffer[MAX_DEBUG_MESSAGE_LENGTH];
  BOOLEAN Formatted = FALSE;

  CpuDebugMessageEntry(ErrorLevel, Format, VaListMarker, BaseListMarker);
  ASSERT_AT("DebugLib", 117, Format != NULL);

  UINT32 LevelMask = GetLevelMask(0);
  if (Format == nullptr) {
    // The formatter would leave the buffer unwritten: ask the console filter as for
    // any message, then send nothing to either sink.
    (VOID) GetDebugPrintErrorLevel();
    return;
  }

  if ((ErrorLevel & (UINT64)LevelMask) != 0) {
    UINTN Count = FormatMessage(Buffer, Format, VaListMarker, BaseListMarker);
    WriteMessage(Buffer, Count);
    Formatted = TRUE;
  }

  if ((ErrorLevel & (UINT64)GetDebugPrintErrorLevel()) == 0) {
    return;
  }
  if (!Formatted) {
    (VOID) FormatMessage(Buffer, Format, VaListMarker, BaseListMarker);
  }
  (VOID) SerialPortWrite((UINT8 *)Buffer, AsciiStrLen(Buffer));
}

// The line goes to the console only, whatever the levels; then the property mask
// chooses a breakpoint, the halt loop, or nothing, and the caller goes on.
VOID DebugAssert(CONST CHAR8 *FileName, UINTN LineNumber, CONST CHAR8 *Description) {
  CHAR8 Buffer[MAX_DEBUG_MESSAGE_LENGTH];

  (VOID) AsciiSPrint(Buffer, sizeof(Buffer), "ASSERT [%a] %a(%d): %a\n", gEfiCallerBaseName, FileName, LineNumber,
                     Description);
  (VOID) SerialPortWrite((UINT8 *)Buffer, AsciiStrLen(Buffer));

  if ((PcdDebugPropertyMask & DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED) != 0) {
    CpuBreakpoint();
  } else if ((PcdDebugPropertyMask & DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED) != 0) {
    CpuDeadLoop();
    // Keeps the call from becoming a jump, so that the halt loop's checkpoint value is
    // a return address in this routine rather than in its caller.
    __asm__ volatile("" ::: "memory");
  }
}

// The variable is named Status, like the one at every site, so the text is the one the
// sites' own expansion gives: "!(((INTN)(RETURN_STATUS)(Status)) < 0)".
VOID DebugAssertStatus(CONST CHAR8 *FileName, UINTN LineNumber, CONST CHAR8 *Format, EFI_STATUS Status) {
  DEBUG((DEBUG_ERROR, Format, Status));
  _ASSERT_REPORT_EXPANDED(FileName, LineNumber, !EFI_ERROR(Status));
}

VOID TraceBegin(UINTN ErrorLevel, CONST CHAR8 *Tag, CONST CHAR8 *Name) {
  DEBUG((ErrorLevel, "[%a] %a BEGIN\n", Tag, Name));
}

VOID TraceEnd(UINTN ErrorLevel, CONST CHAR8 *Tag, CONST CHAR8 *Name, EFI_STATUS Status) {
  DEBUG((ErrorLevel, "[%a] %a END (%r)\n", Tag, Name, Status));
}

}  // extern "C"
