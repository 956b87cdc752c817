// The ACPI timer library's constructor: the performance-counter (TSC) frequency, taken
// from the frequency HOB when an earlier phase left one, else measured against the ACPI
// power-management timer.
#include "Guids.h"
#include "Library/BaseLib.h"
#include "Library/HobLib.h"
#include "Library/IoLib.h"
#include "Library/TimerLib.h"
#include "Pcd.h"

// The PM timer counts bits 0..23 at 3.579545 MHz; 363 ticks are about 101.4 us, so the
// TSC ticks counted in that window times 9861 (= 3579545 / 363, rounded) are ticks
// per second.
#define ACPI_TIMER_COUNT_MASK 0x00FFFFFFU
#define ACPI_TIMER_MEASURE_TICKS 363U
#define ACPI_TIMER_FREQUENCY_SCALE 9861U
#define ACPI_TIMER_BIT23 0x00800000U
#define ACPI_PM_TIMER_OFFSET 0x08

extern "C" {

UINT64 mPerformanceCounterFrequency = 0;

static UINT32 InternalAcpiGetTimerTick(VOID) {
  return IoRead32((UINTN)(PcdAcpiIoPortBaseAddress & 0xFFFE) + ACPI_PM_TIMER_OFFSET) & ACPI_TIMER_COUNT_MASK;
}

static UINT64 InternalCalculateTscFrequency(VOID) {
  BOOLEAN InterruptState = SaveAndDisableInterrupts();
  // The target may pass 24 bits; bit 23 of the 32-bit difference still turns over
  // exactly when the 24-bit count reaches it, across a wrap of the counter too.
  UINT32 Target = InternalAcpiGetTimerTick() + ACPI_TIMER_MEASURE_TICKS;
  UINT64 StartTsc = AsmReadTsc();
  while (((Target - InternalAcpiGetTimerTick()) & ACPI_TIMER_BIT23) == 0) {
    CpuPause();
  }
  UINT64 EndTsc = AsmReadTsc();
  UINT64 Frequency = (EndTsc - StartTsc) * ACPI_TIMER_FREQUENCY_SCALE;
  SetInterruptState(InterruptState);
  return Frequency;
}

EFI_STATUS EFIAPI AcpiTimerLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  CONST EFI_HOB_GUID_TYPE *GuidHob = (CONST EFI_HOB_GUID_TYPE *)GetFirstGuidHob(&gPerformanceCounterFrequencyHobGuid);
  // A HOB too short to carry the 64-bit value is taken as absent, not read past.
  if (GuidHob != NULL && GuidHob->Header.HobLength >= sizeof(EFI_HOB_GUID_TYPE) + sizeof(UINT64)) {
    mPerformanceCounterFrequency = *(CONST UINT64 *)(GuidHob + 1);
  } else {
    mPerformanceCounterFrequency = InternalCalculateTscFrequency();
  }
  return EFI_SUCCESS;
}

}  // extern "C"
