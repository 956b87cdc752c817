// Text of GUIDs, numbers and statuses, written into caller buffers: one place for the
// firmware core, the QEMU harness, the simulator and the tools.
#pragma once

#include "Base.h"

namespace FirmwareCore {

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B);

// Registry format, upper case: "3FA98BD4-D452-40FF-9320-DB4DE9CF6643".
inline constexpr UINT32 kGuidTextSize = 37;
const char *GuidText(const EFI_GUID &Guid, char (&Buffer)[kGuidTextSize]);

// The g...Guid name of a GUID this system knows, or nullptr.
const char *KnownGuidName(const EFI_GUID &Guid);

// "0x" and upper-case hex digits, at least `Digits` of them.
inline constexpr UINT32 kHexTextSize = 19;
const char *HexText(UINT64 Value, char (&Buffer)[kHexTextSize], UINT32 Digits = 1);

// The hexadecimal number (up to 16 digits, no prefix) filling [Start, End), or false.
bool ParseHex(const char *Start, const char *End, UINT64 *Value);

// Builds a line of text in a caller's buffer; what does not fit is cut off.
class TextWriter {
 public:
  TextWriter(char *Buffer, UINT32 Size) : mBuffer(Buffer), mSize(Size) {
    if (mSize != 0) mBuffer[0] = '\0';
  }
  // At most `Max` characters of `Text` (up to its zero byte).
  TextWriter &Add(const char *Text, UINT32 Max = ~0u);
  TextWriter &Hex(UINT64 Value, UINT32 Digits = 1);
  TextWriter &Decimal(UINT64 Value);
  const char *Text() const { return mBuffer; }

 private:
  char *mBuffer;
  UINT32 mSize;
  UINT32 mLength = 0;
};

}  // namespace FirmwareCore
