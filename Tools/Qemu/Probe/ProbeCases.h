// The breaches the probe image performs, one per boot: the harness's probe=NAME option
// writes the case's number into CMOS byte 0x6E, where the probe reads it. Each is a
// positive control of one protection of the SMM page tables.
#pragma once

// X(number, option name, identifier)
#define VANTREL_PROBE_CASES(X)                                                                        \
  X(1, "read-outside", ReadOutside)             /* after End of DXE: read the system table */         \
  X(2, "write-outside", WriteOutside)           /* after End of DXE: write the system table */        \
  X(3, "fetch-outside", FetchOutside)           /* after End of DXE: call a ret in boot memory */     \
  X(4, "saved-boot-service", SavedBootService)  /* after End of DXE: call the saved LocateProtocol */ \
  X(5, "write-own-code", WriteOwnCode)          /* entry point: write a byte of its own code */       \
  X(6, "write-smm-core-code", WriteSmmCoreCode) /* entry point: write a byte of SmmLocateProtocol */  \
  X(7, "execute-pool", ExecutePool)             /* entry point: call a ret in SMM pool memory */      \
  X(8, "null-read", NullRead)                   /* entry point: read address 0 */                     \
  X(9, "stack-overflow", StackOverflow)         /* entry point: recurse below the 64 KiB stack */

inline constexpr unsigned char kProbeCmosIndex = 0x6E;
