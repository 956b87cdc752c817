// GUID values the module and the simulated platform share. The module defines its
// g...Guid constants from these; the simulator builds its tables from the same values.
#pragma once

#include "Base.h"

// Spells each GUID as a brace initializer, so that a constant and a table row can be built from
// the same digits. The macros need no storage, while the extern objects at the end must be defined
// once in any program that uses them. An expansion can initialise an EFI_GUID but cannot stand as
// an operand of a comparison; SameGuid takes two objects for that.
#define XELOR_SMM4V0_READY_PROTOCOL_GUID                                           \
  {                                                                                \
    0x3FA98BD4, 0xD452, 0x40FF, { 0x93, 0x20, 0xDB, 0x4D, 0xE9, 0xCF, 0x66, 0x43 } \
  }
#define SMM_DEBUG_MESSAGE_PROTOCOL_GUID                                            \
  {                                                                                \
    0xFF40BF78, 0xE502, 0x40F7, { 0x86, 0xFF, 0x81, 0xCA, 0x10, 0xD9, 0xFE, 0xED } \
  }
// The first three fields are integers and lie in memory low byte first: 0x7739F24C is stored as 4C
// F2 39 77. A raw byte dump therefore differs from the printed text.
#define EFI_HOB_LIST_GUID                                                          \
  {                                                                                \
    0x7739F24C, 0x93D7, 0x11D4, { 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } \
  }
// The inner braces fill Data4, whose bytes keep their written order; GuidText prints them as
// 8C39-0AD3AA32E93D.
#define EFI_SMM_END_OF_DXE_PROTOCOL_GUID                                           \
  {                                                                                \
    0x24E70042, 0xD5C5, 0x4260, { 0x8C, 0x39, 0x0A, 0xD3, 0xAA, 0x32, 0xE9, 0x3D } \
  }
#define EFI_SMM_BASE2_PROTOCOL_GUID                                                \
  {                                                                                \
    0xF4CCBFB7, 0xF6E0, 0x47FD, { 0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91 } \
  }
#define EFI_SMM_ACCESS2_PROTOCOL_GUID                                              \
  {                                                                                \
    0xC2702B74, 0x800C, 0x4131, { 0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC } \
  }
#define PERFORMANCE_COUNTER_FREQUENCY_HOB_GUID                                     \
  {                                                                                \
    0x3FCA54F6, 0xE1A2, 0x4B20, { 0xBE, 0x76, 0x92, 0x6B, 0x4B, 0x48, 0xBF, 0xAA } \
  }

#ifdef __cplusplus
extern "C" {
#endif
// In C++ a namespace-scope const has internal linkage by default. A defining file must see these
// declarations, or say extern itself, for other files to link to its object.
extern CONST EFI_GUID gXelorSmm4v0ReadyProtocolGuid;
extern CONST EFI_GUID gSmmDebugMessageProtocolGuid;
extern CONST EFI_GUID gEfiHobListGuid;
extern CONST EFI_GUID gEfiSmmEndOfDxeProtocolGuid;
extern CONST EFI_GUID gEfiSmmBase2ProtocolGuid;
extern CONST EFI_GUID gEfiSmmAccess2ProtocolGuid;
extern CONST EFI_GUID gPerformanceCounterFrequencyHobGuid;
#ifdef __cplusplus
}
#endif
