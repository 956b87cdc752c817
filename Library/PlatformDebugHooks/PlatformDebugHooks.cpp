// Platform pieces under the debug library: the console error level read once from
// CMOS, the client of the platform debug message protocol, and the halt loop.
#include "Base.h"
#include "Cpu.h"
#include "Guids.h"
#include "Hw/Cmos.h"
#include "Pcd.h"
#include "Uefi.h"
#include "Library/IoLib.h"
#include "Library/PlatformDebugHooks.h"
#include "Library/ServicesTables.h"

namespace {

constexpr UINT16 DEAD_LOOP_DELAY_PORT = 0x84;
constexpr UINTN DEAD_LOOP_DELAY_READS = 200000;
constexpr UINT8 DEAD_LOOP_CHECKPOINT_CODE = 0xD4;
constexpr UINT16 DEAD_LOOP_CHECKPOINT_PORT = 0xCB0;
constexpr UINT8 DEAD_LOOP_CHECKPOINT_VALUE = 0xD2;
constexpr UINT16 DEAD_LOOP_POST_PORT = 0xE8;
constexpr UINT32 DEAD_LOOP_POST_VALUE = 0x4C6F6F70;  // "pooL" on ports 0xE8..0xEB
}  // namespace

extern "C" {

// Console error level. A non-zero default is used as-is and CMOS is never read; with
// the default 0 the first call reads CMOS and every later call returns that value.
NAMED_VARIABLE UINT32 mDebugLevelDefault = PcdDebugLevelDefault;
NAMED_VARIABLE UINT32 mDebugLevelCache = 0;
NAMED_VARIABLE BOOLEAN mDebugLevelFromCmos = FALSE;

// Index of the halt loop. It is a module global rather than a local so that an outside
// agent (a debugger, the simulator's test harness) can find it by name in either build
// and end the loop by writing a non-zero value; for the single thread of control this
// behaves exactly like a local index.
NAMED_VARIABLE volatile UINTN mCpuDeadLoopIndex = 0;

UINT32 ReadCmosErrorLevel(VOID) {
  UINT32 Level = 0;
  for (UINT8 Index = 0; Index < 4; Index++) {
    IoWrite8(CMOS_INDEX_PORT, (UINT8)(CMOS_DEBUG_LEVEL + Index));
    Level |= (UINT32)IoRead8(CMOS_DATA_PORT) << (8 * Index);
  }
  return Level;
}

UINT32 GetDebugPrintErrorLevel(VOID) {
  if (!mDebugLevelFromCmos) {
    mDebugLevelCache = mDebugLevelDefault;
  }
  if (mDebugLevelCache == 0 && !mDebugLevelFromCmos) {
    mDebugLevelCache = ReadCmosErrorLevel();
    mDebugLevelFromCmos = TRUE;
  }
  return mDebugLevelCache;
}

}  // extern "C"

namespace {
// Looks the protocol up afresh on every call: a provider that arrives later is used
// from the next call on. Before the SMM system table is known there is nothing to ask,
// which is answered like an absent protocol.
EFI_STATUS LocateDebugMessageProtocol(SMM_DEBUG_MESSAGE_PROTOCOL **Protocol) {
  *Protocol = nullptr;
  if (gSmst == nullptr) {
    return EFI_NOT_FOUND;
  }
  return gSmst->SmmLocateProtocol((EFI_GUID *)&gSmmDebugMessageProtocolGuid, nullptr, (VOID **)Protocol);
}
}  // namespace

extern "C" {

// A provider installed with a NULL record, or with a NULL slot, offers nothing to call:
// each operation then answers as if no provider were present.
VOID WriteMessage(CONST CHAR8 *Message, UINTN Length) {
  SMM_DEBUG_MESSAGE_PROTOCOL *Protocol;
  if (EFI_ERROR(LocateDebugMessageProtocol(&Protocol)) || Protocol == nullptr || Protocol->WriteMessage == nullptr) {
    return;
  }
  Protocol->WriteMessage(Message, Length);
}

UINT32 GetLevelMask(UINT8 Index) {
  SMM_DEBUG_MESSAGE_PROTOCOL *Protocol;
  if (EFI_ERROR(LocateDebugMessageProtocol(&Protocol)) || Protocol == nullptr || Protocol->GetLevelMask == nullptr) {
    return 0;
  }
  return Protocol->GetLevelMask(Index);
}

EFI_STATUS ReportCheckpoint(UINT8 Code, UINT64 Value) {
  SMM_DEBUG_MESSAGE_PROTOCOL *Protocol;
  EFI_STATUS Status = LocateDebugMessageProtocol(&Protocol);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Protocol == nullptr || Protocol->ReportCheckpoint == nullptr) {
    return EFI_NOT_FOUND;
  }
  return Protocol->ReportCheckpoint(Code, Value);
}

// Kept out of line so that the checkpoint value is the return address in the caller.
__attribute__((noinline)) VOID CpuDeadLoop(VOID) {
  for (UINTN Read = 0; Read < DEAD_LOOP_DELAY_READS; Read++) {
    (VOID) AsmIn8(DEAD_LOOP_DELAY_PORT);
  }
  (VOID) ReportCheckpoint(DEAD_LOOP_CHECKPOINT_CODE, (UINT64)(UINTN)__builtin_return_address(0));
  AsmOut8(DEAD_LOOP_CHECKPOINT_PORT, DEAD_LOOP_CHECKPOINT_VALUE);
  AsmOut32(DEAD_LOOP_POST_PORT, DEAD_LOOP_POST_VALUE);

  mCpuDeadLoopIndex = 0;
  while (mCpuDeadLoopIndex == 0) {
    CpuPause();
  }
}

}  // extern "C"
