/*
 * Turns GUIDs and 64-bit numbers into text in storage the caller supplies, and reads hexadecimal
 * back. GUID and hex output share one digit table and so are upper case, while parsing takes
 * either case. TextWriter's number methods format into a local array and pass it through Add,
 * which enforces the buffer limit.
 */
#include "Text.h"

#include "Guids.h"

namespace FirmwareCore {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

struct KnownGuid {
  EFI_GUID Guid;
  const char *Name;
};
// A GUID without a row here has no name, even if Guids.h defines it.
constexpr KnownGuid kKnownGuids[] = {
    {XELOR_SMM4V0_READY_PROTOCOL_GUID, "gXelorSmm4v0ReadyProtocolGuid"},
    {SMM_DEBUG_MESSAGE_PROTOCOL_GUID, "gSmmDebugMessageProtocolGuid"},
    {EFI_HOB_LIST_GUID, "gEfiHobListGuid"},
    {EFI_SMM_END_OF_DXE_PROTOCOL_GUID, "gEfiSmmEndOfDxeProtocolGuid"},
    {EFI_SMM_BASE2_PROTOCOL_GUID, "gEfiSmmBase2ProtocolGuid"},
    {EFI_SMM_ACCESS2_PROTOCOL_GUID, "gEfiSmmAccess2ProtocolGuid"},
    {PERFORMANCE_COUNTER_FREQUENCY_HOB_GUID, "gPerformanceCounterFrequencyHobGuid"},
};

}  // namespace

// Comparing bytes is enough because the 16 bytes of EFI_GUID are all fields, with no padding.
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  const UINT8 *X = (const UINT8 *)&A;
  const UINT8 *Y = (const UINT8 *)&B;
  for (UINT32 I = 0; I < sizeof(EFI_GUID); ++I)
    if (X[I] != Y[I]) return false;
  return true;
}

const char *GuidText(const EFI_GUID &Guid, char (&Buffer)[kGuidTextSize]) {
  char *P = Buffer;
  auto Put = [&](UINT64 Value, int Digits) {
    for (int I = Digits - 1; I >= 0; --I) *P++ = kDigits[(Value >> (4 * I)) & 0xF];
  };
  Put(Guid.Data1, 8);
  *P++ = '-';
  Put(Guid.Data2, 4);
  *P++ = '-';
  Put(Guid.Data3, 4);
  *P++ = '-';
  Put(Guid.Data4[0], 2);
  Put(Guid.Data4[1], 2);
  *P++ = '-';
  // The text is 32 digits, 4 dashes and the zero byte, exactly kGuidTextSize.
  for (int I = 2; I < 8; ++I) Put(Guid.Data4[I], 2);
  *P = '\0';
  return Buffer;
}

const char *KnownGuidName(const EFI_GUID &Guid) {
  for (const KnownGuid &Known : kKnownGuids)
    if (SameGuid(Known.Guid, Guid)) return Known.Name;
  return nullptr;
}

const char *HexText(UINT64 Value, char (&Buffer)[kHexTextSize], UINT32 Digits) {
  // Counts significant digits, at least one so that zero prints as 0x0. The limit of 16 also
  // prevents a shift by 64, which is undefined. 0x1A3 counts 3; with Digits 8 it becomes
  // 0x000001A3.
  UINT32 Count = 1;
  while (Count < 16 && (Value >> (4 * Count)) != 0) ++Count;
  if (Digits > 16) Digits = 16;
  if (Count < Digits) Count = Digits;
  Buffer[0] = '0';
  Buffer[1] = 'x';
  for (UINT32 I = 0; I < Count; ++I) Buffer[2 + I] = kDigits[(Value >> (4 * (Count - 1 - I))) & 0xF];
  Buffer[2 + Count] = '\0';
  return Buffer;
}

bool ParseHex(const char *Start, const char *End, UINT64 *Value) {
  // Sixteen digits fill 64 bits, so Result cannot overflow. On failure *Value is left untouched.
  if (Start == End || End - Start > 16) return false;
  UINT64 Result = 0;
  for (const char *P = Start; P < End; ++P) {
    const char C = *P;
    // Setting bit 0x20 folds upper case onto lower case: "1F" gives 1 * 16 + 15 = 31.
    const bool Digit = C >= '0' && C <= '9', Letter = (C | 0x20) >= 'a' && (C | 0x20) <= 'f';
    if (!Digit && !Letter) return false;
    Result = Result * 16 + (UINT64)(Digit ? C - '0' : (C | 0x20) - 'a' + 10);
  }
  *Value = Result;
  return true;
}

TextWriter &TextWriter::Add(const char *Text, UINT32 Max) {
  // One byte stays reserved for the terminator, so a size of 8 holds 7 characters and a size of 0
  // writes nothing.
  for (UINT32 I = 0; I < Max && Text[I] != '\0' && mLength + 1 < mSize; ++I) mBuffer[mLength++] = Text[I];
  if (mSize != 0) mBuffer[mLength] = '\0';
  return *this;
}

TextWriter &TextWriter::Hex(UINT64 Value, UINT32 Digits) {
  char Text[kHexTextSize];
  return Add(HexText(Value, Text, Digits));
}

TextWriter &TextWriter::Decimal(UINT64 Value) {
  // The largest UINT64 has 20 decimal digits, plus the zero byte. Digits come out lowest first, so
  // the array is filled from its end.
  char Text[21];
  UINT32 At = sizeof(Text) - 1;
  Text[At] = '\0';
  do {
    Text[--At] = (char)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  return Add(Text + At);
}

}  // namespace FirmwareCore
