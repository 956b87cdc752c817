// System Management Mode on q35: TSEG as SMRAM, the SMIs that run the harness's SMRAM
// copy there, and what the two copies of the harness hand each other.
//
// The harness runs as two copies of one program (Harness.ld): the first, at 1 MiB, plays
// the platform outside SMM; the second, in TSEG, plays the SMM core and runs the module.
// The first passes a request at the start SMI (a pointer in RDI, read from the save
// state, and the PCI Express window's base in RSI, which the SMM page tables map before
// the request can be read); every SMI answers through the APM status port.
#pragma once

#include "Harness.h"

namespace vantrel::qemu {

// The command of an SMI, in APM_STS (0xB3) when APM_CNT (0xB2) is written.
enum SmiCommand : UINT8 {
  kSmiRelocate = 0x01,  // taken by the relocation stub at the BIOS's SMBASE
  kSmiStart = 0x02,     // load the image into SMRAM, build the SMM core, call the entry point
  kSmiCheck = 0x03,     // the module's SMRAM holds what it held at the start's end
  kSmiEndOfDxe = 0x04,  // signal End of DXE, on the sealed page tables (SmiEntry.S)
  kSmiReport = 0x05,    // report the SMM core's state
};
static_assert(kSmiEndOfDxe == 4, "SmiEntry.S seals the page tables at this command");
// An SMI that ran answers its command with this bit set; one that found a fault in what
// it checked answers kSmiFailed.
inline constexpr UINT8 kSmiAnswered = 0x80;
inline constexpr UINT8 kSmiFailed = 0x7F;
static_assert((kSmiRelocate | kSmiAnswered) == 0x81, "SmiEntry.S answers the relocation with this");

struct SmmPeek {
  char Name[40];
  UINT64 Rva;
};

// What the start SMI copies into SMRAM: the scenario and where the files lie.
struct SmmRequest {
  BootOptions S;
  bool TimerWorks;
  UINT16 PmBase;  // the chipset as the outside set it up
  UINT64 PciExpressBase;
  UINT16 PrimaryUart;  // the board's PcdSerialRegisterBase, for the report
  bool ConfigOutside;  // the SMST's configuration table moves here, outside SMRAM
  bool Unprotected;    // the SMM page tables map all of memory, writable and executable
  EFI_CONFIGURATION_TABLE OutsideConfig[1];
  UINT64 ImageFile, ImageFileSize;
  UINT64 MapFile, MapFileSize;  // 0 when the linker map was not passed
  SmmPeek Peeks[8];
  UINT32 PeekCount;
};

// ---- outside SMM (Smram.cpp) ----
// Places the SMRAM copy in TSEG, enables TSEG, relocates SMBASE into it with a first
// SMI, then closes and locks SMRAM; reports every step and fails the run on a surprise.
void SetUpSmram();
// Raises an SMI with Command and fails the run unless it answered.
void RaiseSmi(SmiCommand Command, SmmRequest *Request);
// From outside SMM, TSEG reads as all-ones and takes no writes: one word of every page,
// every word of the image's SizeOfImage bytes at the image region's start.
void CheckSmramSealed(UINT64 SizeOfImage);

}  // namespace vantrel::qemu

// ---- inside SMM (SmmMain.cpp), called by SmiEntry.S ----
extern "C" UINT8 SmiDispatch(UINT8 Command);
extern "C" char HarnessSmbase[], HarnessSaveState[];
extern "C" UINT64 SmiOpenCr3, SmiSealedCr3;
extern "C" UINT64 SmiBootPml4[512];
