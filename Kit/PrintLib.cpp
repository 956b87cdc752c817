// The kit's print library: one formatter behind AsciiSPrint, AsciiVSPrint and AsciiBSPrint.
//
// Output goes through a bounded writer that keeps room for the terminating zero, so no
// conversion, padding or line-feed pair can overrun the buffer: whatever does not fit is
// dropped and formatting stops. Arguments come through one small reader that hides
// whether they sit in a variable-argument list or in a packed list of 64-bit slots.
// Nothing here uses a runtime, the heap or a global constructor; the stack holds only
// the digits of one number.
#include "Library/PrintLib.h"
#include "Library/BaseLib.h"
#include "StatusNames.h"

namespace {


constexpr CONST CHAR8 mUpperDigits[] = "0123456789ABCDEF";
constexpr CONST CHAR8 mLowerDigits[] = "0123456789abcdef";

// Writes into the caller's buffer, at most Limit characters (BufferSize - 1).
class PRINT_WRITER {
 public:
  PRINT_WRITER(CHAR8 *Buffer, UINTN Limit) : mBuffer(Buffer), mLimit(Limit), mCount(0) {}

  // FALSE once the buffer is full; the character is then dropped.
  BOOLEAN Put(CHAR8 Character) {
    if (mCount >= mLimit) {
      return FALSE;
    }
    mBuffer[mCount++] = Character;
    return TRUE;
  }

  BOOLEAN Full() const { return (BOOLEAN)(mCount >= mLimit); }

  UINTN Finish() {
    mBuffer[mCount] = '\0';
    return mCount;
  }

 private:
  CHAR8 *mBuffer;
  UINTN mLimit;
  UINTN mCount;
};

// Reads the next argument from a variable-argument list or from a packed list, where
// every argument occupies one 64-bit slot whatever its own size.
class PRINT_ARGUMENTS {
 public:
  explicit PRINT_ARGUMENTS(VA_LIST *VaList) : mVaList(VaList), mBaseList(nullptr), mPacked(FALSE) {}
  explicit PRINT_ARGUMENTS(BASE_LIST BaseList) : mVaList(nullptr), mBaseList(BaseList), mPacked(TRUE) {}

  // An int-sized value (int, unsigned int, char after promotion).
  UINT32 Next32() {
    if (mPacked) {
      return (UINT32)*mBaseList++;
    }
    return VA_ARG(*mVaList, UINT32);
  }

  UINT64 Next64() {
    if (mPacked) {
      return *mBaseList++;
    }
    return VA_ARG(*mVaList, UINT64);
  }

  CONST VOID *NextPointer() {
    if (mPacked) {
      return (CONST VOID *)(UINTN)*mBaseList++;
    }
    return VA_ARG(*mVaList, CONST VOID *);
  }

 private:
  VA_LIST *mVaList;
  BASE_LIST mBaseList;
  BOOLEAN mPacked;
};

// Conversion flags.
constexpr UINT32 FLAG_LEFT_JUSTIFY = 0x01;
constexpr UINT32 FLAG_ZERO_PAD = 0x02;
constexpr UINT32 FLAG_LONG = 0x04;

// Pads to Width with blanks, on the left or (left-justified) on the right of Text.
VOID PutText(PRINT_WRITER &Writer, CONST CHAR8 *Text, UINTN Length, UINTN Width, UINT32 Flags) {
  UINTN Padding = Width > Length ? Width - Length : 0;
  if ((Flags & FLAG_LEFT_JUSTIFY) == 0) {
    for (; Padding > 0; Padding--) {
      if (!Writer.Put(' ')) {
        return;
      }
    }
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    if (!Writer.Put(Text[Index])) {
      return;
    }
  }
  for (; Padding > 0; Padding--) {
    if (!Writer.Put(' ')) {
      return;
    }
  }
}

VOID PutString(PRINT_WRITER &Writer, CONST CHAR8 *String, UINTN Width, UINT32 Flags) {
  PutText(Writer, String, AsciiStrLen(String), Width, Flags);
}

// A number in base 10 or 16; the zero flag pads with zeros after the sign unless the
// number is left-justified.
VOID PutNumber(PRINT_WRITER &Writer, UINT64 Magnitude, BOOLEAN Negative, UINT32 Radix, CONST CHAR8 *Digits,
               UINTN Width, UINT32 Flags) {
  CHAR8 Text[24];  // sign and up to 20 decimal digits, filled from the end
  UINTN Start = sizeof(Text);
  do {
    Text[--Start] = Digits[Magnitude % Radix];
    Magnitude /= Radix;
  } while (Magnitude != 0);

  UINTN Length = sizeof(Text) - Start + (Negative ? 1 : 0);
  if ((Flags & (FLAG_ZERO_PAD | FLAG_LEFT_JUSTIFY)) == FLAG_ZERO_PAD) {
    if (Negative && !Writer.Put('-')) {
      return;
    }
    for (UINTN Padding = Width > Length ? Width - Length : 0; Padding > 0; Padding--) {
      if (!Writer.Put('0')) {
        return;
      }
    }
    PutText(Writer, &Text[Start], sizeof(Text) - Start, 0, 0);
    return;
  }
  if (Negative) {
    Text[--Start] = '-';
  }
  PutText(Writer, &Text[Start], sizeof(Text) - Start, Width, Flags);
}

VOID PutStatus(PRINT_WRITER &Writer, EFI_STATUS Status, UINTN Width, UINT32 Flags) {
  CONST CHAR8 *Name = StatusNameOf(Status);
  if (Name != nullptr) {
    PutString(Writer, Name, Width, Flags);
    return;
  }
  // "%08X" of the low 32 bits; the conversion's own width still applies around it.
  CHAR8 Text[8];
  UINT32 Value = (UINT32)Status;
  for (UINTN Index = sizeof(Text); Index > 0; Index--) {
    Text[Index - 1] = mUpperDigits[Value & 0xF];
    Value >>= 4;
  }
  PutText(Writer, Text, sizeof(Text), Width, Flags);
}

// Handles the conversion that starts after a '%'. Returns the format position after
// it, or NULL when the conversion is unknown: the caller then prints the '%' itself
// and goes on with the characters after it as plain text, reading no argument.
CONST CHAR8 *FormatConversion(PRINT_WRITER &Writer, CONST CHAR8 *Format, PRINT_ARGUMENTS &Arguments) {
  UINT32 Flags = 0;
  for (;; Format++) {
    if (*Format == '-') {
      Flags |= FLAG_LEFT_JUSTIFY;
    } else if (*Format == '0') {
      Flags |= FLAG_ZERO_PAD;
    } else {
      break;
    }
  }
  UINTN Width = 0;
  for (; *Format >= '0' && *Format <= '9'; Format++) {
    if (Width < 0x10000) {  // more padding than any buffer holds; stop counting
      Width = Width * 10 + (UINTN)(*Format - '0');
    }
  }
  for (; *Format == 'l' || *Format == 'L'; Format++) {
    Flags |= FLAG_LONG;
  }

  BOOLEAN Long = (BOOLEAN)((Flags & FLAG_LONG) != 0);
  switch (*Format) {
    case '%':
      PutText(Writer, "%", 1, Width, Flags & FLAG_LEFT_JUSTIFY);
      break;
    case 'a': {
      CONST CHAR8 *String = (CONST CHAR8 *)Arguments.NextPointer();
      PutString(Writer, String != nullptr ? String : "<null string>", Width, Flags & FLAG_LEFT_JUSTIFY);
      break;
    }
    case 'c': {
      CHAR8 Character = (CHAR8)Arguments.Next32();
      PutText(Writer, &Character, 1, Width, Flags & FLAG_LEFT_JUSTIFY);
      break;
    }
    case 'd': {
      INT64 Value = Long ? (INT64)Arguments.Next64() : (INT64)(INT32)Arguments.Next32();
      UINT64 Magnitude = Value < 0 ? 0 - (UINT64)Value : (UINT64)Value;
      PutNumber(Writer, Magnitude, (BOOLEAN)(Value < 0), 10, mUpperDigits, Width, Flags);
      break;
    }
    case 'u':
    case 'x':
    case 'X': {
      UINT64 Value = Long ? Arguments.Next64() : (UINT64)Arguments.Next32();
      UINT32 Radix = *Format == 'u' ? 10 : 16;
      PutNumber(Writer, Value, FALSE, Radix, *Format == 'x' ? mLowerDigits : mUpperDigits, Width, Flags);
      break;
    }
    case 'p':
      PutNumber(Writer, (UINT64)(UINTN)Arguments.NextPointer(), FALSE, 16, mUpperDigits, 16, FLAG_ZERO_PAD);
      break;
    case 'r':
      PutStatus(Writer, (EFI_STATUS)Arguments.Next64(), Width, Flags & FLAG_LEFT_JUSTIFY);
      break;
    default:
      return nullptr;
  }
  return Format + 1;
}

// The common engine. Only the format's own line feeds are translated: "\n", "\r\n" and
// "\n\r" each become one "\r\n".
UINTN FormatInto(CHAR8 *Buffer, UINTN BufferSize, CONST CHAR8 *Format, PRINT_ARGUMENTS &Arguments) {
  if (Buffer == nullptr || BufferSize == 0 || Format == nullptr) {
    return 0;
  }
  PRINT_WRITER Writer(Buffer, BufferSize - 1);
  while (*Format != '\0' && !Writer.Full()) {
    CHAR8 Character = *Format++;
    if (Character == '%') {
      CONST CHAR8 *Next = FormatConversion(Writer, Format, Arguments);
      if (Next != nullptr) {
        Format = Next;
      } else {
        Writer.Put('%');
      }
    } else if (Character == '\n' || (Character == '\r' && *Format == '\n')) {
      // Consume the partner of the pair: the '\n' after a '\r', or a '\r' after a '\n'.
      if (Character == '\r' || *Format == '\r') {
        Format++;
      }
      if (Writer.Put('\r')) {
        Writer.Put('\n');
      }
    } else {
      Writer.Put(Character);
    }
  }
  return Writer.Finish();
}

}  // namespace

extern "C" {

UINTN AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  PRINT_ARGUMENTS Arguments(&Marker);
  UINTN Count = FormatInto(StartOfBuffer, BufferSize, FormatString, Arguments);
  VA_END(Marker);
  return Count;
}

UINTN AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, VA_LIST Marker) {
  // A parameter of list type may have decayed to a pointer; a local copy has the real type.
  VA_LIST Copy;
  VA_COPY(Copy, Marker);
  PRINT_ARGUMENTS Arguments(&Copy);
  UINTN Count = FormatInto(StartOfBuffer, BufferSize, FormatString, Arguments);
  VA_END(Copy);
  return Count;
}

UINTN AsciiBSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, BASE_LIST Marker) {
  PRINT_ARGUMENTS Arguments(Marker);
  return FormatInto(StartOfBuffer, BufferSize, FormatString, Arguments);
}

}  // extern "C"
