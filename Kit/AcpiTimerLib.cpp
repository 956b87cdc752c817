// The ACPI timer library's constructor: the performance-counter (TSC) frequency, taken
// from the frequency HOB when an earlier phase left one, else measured against the ACPI
// power-management timer.
#include "Guids.h"
#include "Hw/PmTimer.h"
#include "Library/BaseLib.h"
#include "Library/HobLib.h"
#include "Library/IoLib.h"
#include "Library/TimerLib.h"
#include "Pcd.h"

// The PM timer counts bits 0..23 at 3.579545 MHz; 363 ticks are about 101.4 us, so the
// TSC ticks counted in that window times 9861 (= 3579545 / 363, rounded) are ticks
// per second.
constexpr UINT32 ACPI_TIMER_MEASURE_TICKS = 363;
constexpr UINT32 ACPI_TIMER_FREQUENCY_SCALE = 9861;
constexpr UINT32 ACPI_TIMER_BIT23 = 0x00800000;

// A timer that does not count (disabled, or reading all ones) would keep the window
// open for ever, with interrupts off. The measurement gives up after this many
// consecutive reads of an unchanged count. One tick lasts 279 ns. The fastest reader
// here is QEMU under -icount shift=0, which charges 1 ns per instruction: the poll loop
// runs at least 5 instructions, so a live timer changes its count within 56 reads.
// 65536 reads cover over 1000 ticks there; on a chipset, at about 1 us per port read,
// they take about 65 ms before the timer is given up.
constexpr UINT32 ACPI_TIMER_STUCK_READS = 65536;

// A timer that changes but never reaches the target (one that flickers between two
// counts, wraps early or runs backwards) defeats that bound, so the window also closes
// after this many reads in all. One window of 363 ticks lasts 101.4 us: at the 5 ns a
// read takes at the fastest under QEMU's -icount shift=0 that is at most 20,280 reads,
// which 2^20 exceeds fifty times; on a chipset, at about 1 us per port read, 2^20 reads
// give up after about a second.
constexpr UINT32 ACPI_TIMER_MAX_READS = 0x100000;

extern "C" {

NAMED_VARIABLE UINT64 mPerformanceCounterFrequency = 0;

static UINT32 InternalAcpiGetTimerTick(VOID) {
  return IoRead32((UINTN)(PcdAcpiIoPortBaseAddress & 0xFFFE) + ACPI_PM_TIMER_OFFSET) & ACPI_PM_TIMER_MASK;
}

// Measures the TSC frequency into *Frequency; EFI_TIMEOUT (and 0) when the PM timer
// stands still or does not reach the end of the window.
static EFI_STATUS InternalCalculateTscFrequency(UINT64 *Frequency) {
  BOOLEAN InterruptState = SaveAndDisableInterrupts();
  // The target may pass 24 bits; bit 23 of the 32-bit difference still turns over
  // exactly when the 24-bit count reaches it, across a wrap of the counter too.
  UINT32 Count = InternalAcpiGetTimerTick();
  UINT32 Target = Count + ACPI_TIMER_MEASURE_TICKS;
  UINT64 StartTsc = AsmReadTsc();
  UINT32 Unchanged = 0;
  for (UINT32 Reads = 1;; Reads++) {
    UINT32 Now = InternalAcpiGetTimerTick();
    if (((Target - Now) & ACPI_TIMER_BIT23) != 0) {
      break;
    }
    Unchanged = Now == Count ? Unchanged + 1 : 0;
    Count = Now;
    if (Unchanged >= ACPI_TIMER_STUCK_READS || Reads >= ACPI_TIMER_MAX_READS) {
      SetInterruptState(InterruptState);
      *Frequency = 0;
      return EFI_TIMEOUT;
    }
    CpuPause();
  }
  UINT64 EndTsc = AsmReadTsc();
  *Frequency = (EndTsc - StartTsc) * ACPI_TIMER_FREQUENCY_SCALE;
  SetInterruptState(InterruptState);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AcpiTimerLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  CONST EFI_HOB_GUID_TYPE *GuidHob = (CONST EFI_HOB_GUID_TYPE *)GetFirstGuidHob(&gPerformanceCounterFrequencyHobGuid);
  // A HOB too short to carry the 64-bit value is taken as absent, not read past.
  if (GuidHob != NULL && GuidHob->Header.HobLength >= sizeof(EFI_HOB_GUID_TYPE) + sizeof(UINT64)) {
    mPerformanceCounterFrequency = *(CONST UINT64 *)(GuidHob + 1);
    return EFI_SUCCESS;
  }
  return InternalCalculateTscFrequency(&mPerformanceCounterFrequency);
}

}  // extern "C"
