// The kit's print library: one formatter behind AsciiSPrint, AsciiVSPrint and AsciiBSPrint.
//
// Output never overruns the buffer: whatever does not fit is dropped and formatting
// stops. Arguments come through one small reader that hides whether they sit in a
// variable-argument list or in a packed list of 64-bit slots.
// Nothing here uses a runtime, the heap or a global constructor; the stack holds only
// the digits of one number.
#include "Library/PrintLib.h"
#include "Library/BaseLib.h"
#include "StatusNames.h"

namespace {

#if defined(_WIN64)
// On this target a variable-argument list is a pointer to 64-bit slots, one for every
// argument whatever its size, as a packed list is. One pointer reads both; it is passed
// by value in a register, so AsciiVSPrint and AsciiBSPrint hand over to the formatter
// with a jump and add no frame to the deepest stack of a message.
class PRINT_ARGUMENTS {
 public:
  explicit PRINT_ARGUMENTS(VA_LIST VaList) : mNext((CONST UINT8 *)VaList) {}
  explicit PRINT_ARGUMENTS(BASE_LIST BaseList) : mNext((CONST UINT8 *)BaseList) {}
  VOID EndList() {}

  // An int-sized value (int, unsigned int, char after promotion): the low half of its slot.
  UINT32 Next32() { return (UINT32)Next64(); }

  UINT64 Next64() {
    UINT64 Value;
    __builtin_memcpy(&Value, mNext, sizeof(Value));
    mNext += sizeof(UINT64);
    return Value;
  }

  CONST VOID *NextPointer() { return (CONST VOID *)(UINTN)Next64(); }

  // The next 64-bit value, left to be read.
  UINT64 Peek64() const {
    UINT64 Value;
    __builtin_memcpy(&Value, mNext, sizeof(Value));
    return Value;
  }

 private:
  CONST UINT8 *mNext;
};
static_assert(sizeof(VA_LIST) == sizeof(UINT64 *), "a variable-argument list is a pointer to its slots");
using ARGUMENTS_IN = PRINT_ARGUMENTS;
#else
// Reads the next argument from a variable-argument list or from a packed list, where
// every argument occupies one 64-bit slot whatever its own size.
class PRINT_ARGUMENTS {
 public:
  // Its own copy of the list: a parameter of list type may have decayed to a pointer,
  // and the copy keeps the reader small enough for the caller's frame.
  explicit PRINT_ARGUMENTS(VA_LIST VaList) : mPacked(FALSE) { VA_COPY(mVaList, VaList); }
  explicit PRINT_ARGUMENTS(BASE_LIST BaseList) : mBaseList(BaseList), mPacked(TRUE) {}
  PRINT_ARGUMENTS(CONST PRINT_ARGUMENTS &) = delete;
  // Ends the copy of a variable-argument list.
  VOID EndList() { VA_END(mVaList); }

  // An int-sized value (int, unsigned int, char after promotion).
  UINT32 Next32() {
    if (mPacked) {
      return (UINT32)*mBaseList++;
    }
    return VA_ARG(mVaList, UINT32);
  }

  UINT64 Next64() {
    if (mPacked) {
      return *mBaseList++;
    }
    return VA_ARG(mVaList, UINT64);
  }

  CONST VOID *NextPointer() {
    if (mPacked) {
      return (CONST VOID *)(UINTN)*mBaseList++;
    }
    return VA_ARG(mVaList, CONST VOID *);
  }

  // The next 64-bit value, left to be read.
  UINT64 Peek64() {
    if (mPacked) {
      return *mBaseList;
    }
    VA_LIST Copy;
    VA_COPY(Copy, mVaList);
    UINT64 Value = VA_ARG(Copy, UINT64);
    VA_END(Copy);
    return Value;
  }

 private:
  union {  // one or the other, as mPacked says
    VA_LIST mVaList;
    BASE_LIST mBaseList;
  };
  BOOLEAN mPacked;
};
using ARGUMENTS_IN = PRINT_ARGUMENTS &;
#endif

// Conversion flags.
constexpr UINT32 FLAG_LEFT_JUSTIFY = 0x01;
constexpr UINT32 FLAG_ZERO_PAD = 0x02;
constexpr UINT32 FLAG_LONG = 0x04;

constexpr UINT64 ONE_IN_EVERY_BYTE = 0x0101010101010101ULL;
constexpr UINT64 HIGH_BIT_OF_EVERY_BYTE = 0x8080808080808080ULL;

// Copies Count bytes in as few moves as it can: words, then one last word that may
// overlap the one before; short counts in two overlapping halves.
inline __attribute__((always_inline)) VOID CopyBytes(CHAR8 *To, CONST CHAR8 *From, UINTN Count) {
  if (Count >= 8) {
    for (UINTN Index = 0; Index + 8 < Count; Index += 8) {
      __builtin_memcpy(To + Index, From + Index, 8);
    }
    __builtin_memcpy(To + Count - 8, From + Count - 8, 8);
  } else if (Count >= 4) {
    UINT32 Head, Tail;
    __builtin_memcpy(&Head, From, 4);
    __builtin_memcpy(&Tail, From + Count - 4, 4);
    __builtin_memcpy(To, &Head, 4);
    __builtin_memcpy(To + Count - 4, &Tail, 4);
  } else if (Count >= 2) {
    UINT16 Head, Tail;
    __builtin_memcpy(&Head, From, 2);
    __builtin_memcpy(&Tail, From + Count - 2, 2);
    __builtin_memcpy(To, &Head, 2);
    __builtin_memcpy(To + Count - 2, &Tail, 2);
  } else if (Count == 1) {
    To[0] = From[0];
  }
}

constexpr UINTN PAGE_SIZE = 4096;

// Whole words from From that lie in its page and fit in Left bytes: every word read lies
// in a page that holds part of the text it belongs to.
inline UINTN WordsWithin(CONST CHAR8 *From, UINTN Left) {
  UINTN InPage = PAGE_SIZE - ((UINTN)From & (PAGE_SIZE - 1));
  return (InPage < Left ? InPage : Left) / 8;
}

// Writes the low Count bytes of Word, Count below 8, to To.
inline __attribute__((always_inline)) VOID StoreLowBytes(CHAR8 *To, UINT64 Word, UINTN Count) {
  if ((Count & 4) != 0) {
    UINT32 Low = (UINT32)Word;
    __builtin_memcpy(To, &Low, sizeof(Low));
    To += 4;
    Word >>= 32;
  }
  if ((Count & 2) != 0) {
    UINT16 Low = (UINT16)Word;
    __builtin_memcpy(To, &Low, sizeof(Low));
    To += 2;
    Word >>= 16;
  }
  if ((Count & 1) != 0) {
    *To = (CHAR8)Word;
  }
}

// Copies String up to its zero byte into [Out, End) and returns the new end of output.
// Only the string's own bytes are written. Words go whole while subtracting one from
// each byte leaves every high bit clear (no zero byte, none above 0x80); a word that
// fails is searched exactly and, holding a zero byte, copied up to it, else whole. The
// bytes next to a page end or the room's end go one by one.
WORD_READS_INLINE CHAR8 *CopyString(CHAR8 *Out, CHAR8 *CONST End, CONST CHAR8 *String) {
  for (;;) {
    for (UINTN Words = WordsWithin(String, (UINTN)(End - Out)); Words != 0; Words--) {
      UINT64 Word;
      __builtin_memcpy(&Word, String, sizeof(Word));
      if (((Word - ONE_IN_EVERY_BYTE) & HIGH_BIT_OF_EVERY_BYTE) != 0) {
        UINT64 Zeros = (Word - ONE_IN_EVERY_BYTE) & ~Word & HIGH_BIT_OF_EVERY_BYTE;
        if (Zeros != 0) {
          // The lowest flagged byte is the first zero byte (little-endian).
          UINTN Count = (UINTN)(__builtin_ctzll(Zeros) / 8);
          CopyBytes(Out, String, Count);
          return Out + Count;
        }
      }
      __builtin_memcpy(Out, &Word, sizeof(Word));
      Out += 8;
      String += 8;
    }
    if (Out == End || *String == '\0') {
      return Out;
    }
    *Out++ = *String++;
  }
}

// The format characters that need a second look are the end, a line feed, a carriage
// return and a conversion; all lie at or below '%', so most characters pass one test.
inline BOOLEAN IsPlain(CHAR8 Character) {
  if ((UINT8)Character > '%') {
    return TRUE;
  }
  return (BOOLEAN)(Character != '\0' && Character != '\n' && Character != '\r' && Character != '%');
}

// Reads the word at From, which may run past the end of its text but not past its page.
WORD_READS_INLINE UINT64 LoadWord(CONST CHAR8 *From) {
  UINT64 Word;
  __builtin_memcpy(&Word, From, sizeof(Word));
  return Word;
}

// Flags the bytes of Word that may need a second look: every byte below 0x0E (the end, a
// line feed, a carriage return and the rarer control characters) and every '%'. The
// lowest flagged byte is exact; above it a flag may be a borrow's echo.
inline UINT64 MaybeSpecial(UINT64 Word) {
  UINT64 Percents = Word ^ (ONE_IN_EVERY_BYTE * '%');
  return (((Word - ONE_IN_EVERY_BYTE * 0x0E) & ~Word) | ((Percents - ONE_IN_EVERY_BYTE) & ~Percents)) &
         HIGH_BIT_OF_EVERY_BYTE;
}

// The next argument as the string "%a" prints: a NULL pointer prints as "<null string>".
inline CONST CHAR8 *NextString(PRINT_ARGUMENTS &Arguments) {
  CONST CHAR8 *String = (CONST CHAR8 *)Arguments.NextPointer();
  return String != nullptr ? String : "<null string>";
}

// Writes Count copies of Character and returns the new end of output. Padding is rare:
// one body serves both sides, out of line.
__attribute__((noinline)) CHAR8 *Fill(CHAR8 *Out, CHAR8 Character, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    Out[Index] = Character;
  }
  return Out + Count;
}

// Fills the digits of Value in from the end of Text; returns where they start.
// Hexadecimal digits are upper case, or lower case when LowerCase is 0x20: a lower-case
// letter is its upper-case one with bit 5 set, which every digit has already.
inline __attribute__((always_inline)) UINTN PutDigits(CHAR8 *TextEnd, UINT64 Value, UINT32 Radix, CHAR8 LowerCase) {
  CHAR8 *Text = TextEnd;
  if (Radix == 10) {
    // Two digits a step, so the chain of divisions is half as long. For a pair below
    // 100, (Pair * 103) >> 10 is its tens digit.
    for (;;) {
      // A value that fits in 32 bits (every "%d" and "%u") divides in 32 bits.
      UINT64 Quotient = Value > 0xFFFFFFFFULL ? Value / 100 : (UINT32)Value / 100U;
      UINT32 Pair = (UINT32)(Value - Quotient * 100);
      UINT32 Tens = (Pair * 103) >> 10;
      *--Text = (CHAR8)('0' + (Pair - Tens * 10));
      if (Quotient == 0) {
        if (Tens != 0) {
          *--Text = (CHAR8)('0' + Tens);
        }
        break;
      }
      *--Text = (CHAR8)('0' + Tens);
      Value = Quotient;
    }
  } else {
    static constexpr CHAR8 HexDigits[] = "0123456789ABCDEF";
    do {
      *--Text = (CHAR8)(HexDigits[Value & 0xF] | LowerCase);
      Value >>= 4;
    } while (Value != 0);
  }
  return (UINTN)(TextEnd - Text);
}

// The common engine, in one routine so that the output position and its end stay in
// registers. The writer keeps room for the terminating zero: whatever does not fit is
// dropped and formatting stops. Only the format's own line feeds are translated: "\n",
// "\r\n" and "\n\r" each become one "\r\n".
//
// A conversion comes down to a text (a number's digits, one character, a string of
// unknown length) with a sign, padded to the width with blanks on the left or, when
// left-justified, on the right; the zero flag pads a number with zeros after its sign.
UINTN FormatInto(CHAR8 *Buffer, UINTN BufferSize, CONST CHAR8 *Format, ARGUMENTS_IN Arguments) {
  if (Buffer == nullptr || BufferSize == 0 || Format == nullptr) {
    return 0;
  }
  CHAR8 *Out = Buffer;
  CHAR8 *CONST End = Buffer + BufferSize - 1;
  CHAR8 Text[24];  // a sign and up to 20 decimal digits, filled from the end

  // Out may start a whole-word store while it is at most LastWord.
  CONST UINTN LastWord = BufferSize > 8 ? (UINTN)End - 8 : 0;

  for (;;) {
    // Plain text: whole words while a word fits both in the room (Out at most LastWord)
    // and in the format's page; then a byte, and the words again.
    if ((UINTN)Out <= LastWord && ((UINTN)Format & (PAGE_SIZE - 1)) <= PAGE_SIZE - 8) {
      UINT64 Word = LoadWord(Format);
      UINT64 Flagged = MaybeSpecial(Word);
      if (Flagged == 0) {
        __builtin_memcpy(Out, &Word, sizeof(Word));
        Out += 8;
        Format += 8;
        continue;
      }
      UINTN Count = (UINTN)(__builtin_ctzll(Flagged) / 8);
      StoreLowBytes(Out, Word, Count);
      Out += Count;
      Format += Count;
    } else if (Out == End) {
      break;
    } else if (IsPlain(*Format)) {
      *Out++ = *Format++;
      continue;
    }
    CHAR8 Character = *Format++;
    if (Character == '\0') {
      break;
    }
    if (Character == '\n' || (Character == '\r' && *Format == '\n')) {
      // Consume the partner of the pair: the '\n' after a '\r', or a '\r' after a '\n'.
      if (Character == '\r' || *Format == '\r') {
        Format++;
      }
      *Out++ = '\r';
      if (Out < End) {
        *Out++ = '\n';
      }
      if (*Format == '\0') {  // a format's usual end, without a look for plain text
        break;
      }
      continue;
    }
    if (Character != '%') {
      *Out++ = Character;
      continue;
    }

    // A text of unknown length, else Text[sizeof(Text) - Length, sizeof(Text)).
    CONST CHAR8 *String;
    if (*Format == 'a') {
      // The usual conversion, a string with no flags, width or length: copied as it is.
      String = NextString(Arguments);
      Format++;
    } else if (*Format == 'r' && (String = StatusNameOf(Arguments.Peek64())) != nullptr) {
      // A status with a name and no flags, width or length: its name, copied as it is.
      Arguments.Next64();
      Format++;
    } else {
      // Flags, width, length modifier, conversion letter.
      CONST CHAR8 *Conversion = Format;
      UINT32 Flags = 0;
      String = nullptr;
      UINTN Width = 0;
      if ((UINT8)*Conversion <= '9') {  // flags and digits all lie below the letters
        for (;; Conversion++) {
          if (*Conversion == '-') {
            Flags |= FLAG_LEFT_JUSTIFY;
          } else if (*Conversion == '0') {
            Flags |= FLAG_ZERO_PAD;
          } else {
            break;
          }
        }
        for (; *Conversion >= '0' && *Conversion <= '9'; Conversion++) {
          if (Width < 0x10000) {  // more padding than any buffer holds; stop counting
            Width = Width * 10 + (UINTN)(*Conversion - '0');
          }
        }
      }
      for (; *Conversion == 'l' || *Conversion == 'L'; Conversion++) {
        Flags |= FLAG_LONG;
      }

      BOOLEAN Long = (BOOLEAN)((Flags & FLAG_LONG) != 0);
      BOOLEAN Left = (BOOLEAN)((Flags & FLAG_LEFT_JUSTIFY) != 0);
      BOOLEAN Number = FALSE;
      BOOLEAN Negative = FALSE;
      UINTN Length = 0;
      UINT64 Value = 0;  // digits of Value when Radix is set
      UINT32 Radix = 0;
      CHAR8 LowerCase = 0;
      UINTN Hidden = 0;  // leading digits left out
      switch (*Conversion) {
        case '%':
          Text[sizeof(Text) - 1] = '%';
          Length = 1;
          break;
        case 'c':
          Text[sizeof(Text) - 1] = (CHAR8)Arguments.Next32();
          Length = 1;
          break;
        case 'a':
          String = NextString(Arguments);
          break;
        case 'r': {
          EFI_STATUS Status = (EFI_STATUS)Arguments.Next64();
          String = StatusNameOf(Status);
          if (String == nullptr) {
            // "%08X" of the low 32 bits; the conversion's own width still applies around it.
            // A ninth digit above them brings out the leading zeros and is left out.
            Value = (UINT32)Status | 0x100000000ULL;
            Radix = 16;
            Hidden = 1;
          }
          break;
        }
        case 'd': {
          INT64 Signed = Long ? (INT64)Arguments.Next64() : (INT64)(INT32)Arguments.Next32();
          Negative = (BOOLEAN)(Signed < 0);
          Value = Negative ? 0 - (UINT64)Signed : (UINT64)Signed;
          Radix = 10;
          Number = TRUE;
          break;
        }
        case 'u':
        case 'x':
        case 'X':
          Value = Long ? Arguments.Next64() : (UINT64)Arguments.Next32();
          Radix = *Conversion == 'u' ? 10 : 16;
          LowerCase = *Conversion == 'x' ? 0x20 : 0;
          Number = TRUE;
          break;
        case 'p':
          Value = (UINT64)(UINTN)Arguments.NextPointer();
          Radix = 16;
          Number = TRUE;
          Width = 16;
          Flags = FLAG_ZERO_PAD;
          Left = FALSE;
          break;
        default:
          // Unknown: the '%' itself, then the characters after it as plain text; no
          // argument is read.
          *Out++ = '%';
          continue;
      }
      Format = Conversion + 1;
      if (Radix != 0) {
        Length = PutDigits(Text + sizeof(Text), Value, Radix, LowerCase) - Hidden;
      }

      if (String == nullptr || Width != 0) {
        UINTN Room = (UINTN)(End - Out);
        CONST CHAR8 *From = Text + sizeof(Text) - Length;
        if (String != nullptr) {
          // The length as far as it can matter: past both the width and the room, no
          // padding is left and nothing more fits. A string with a width is rare, and
          // counted byte by byte.
          UINTN Limit = Width > Room ? Width : Room;
          while (Length < Limit && String[Length] != '\0') {
            Length++;
          }
          From = String;
        } else if (Negative) {
          Text[sizeof(Text) - ++Length] = '-';
          From--;
        }
        UINTN Padding = Width > Length ? Width - Length : 0;
        CHAR8 Pad = ' ';
        if (Number && (Flags & (FLAG_ZERO_PAD | FLAG_LEFT_JUSTIFY)) == FLAG_ZERO_PAD) {
          // Zeros go between the sign and the digits.
          Pad = '0';
          if (Negative) {
            *Out++ = *From++;
            Room--;
            Length--;
          }
        }
        // Padding on the left, the text, padding on the right: each cut at the room left.
        UINTN Count = Left ? 0 : Padding < Room ? Padding : Room;
        Out = Fill(Out, Pad, Count);
        Room -= Count;
        Count = Length < Room ? Length : Room;
        CopyBytes(Out, From, Count);
        Out += Count;
        Room -= Count;
        Out = Fill(Out, ' ', !Left ? 0 : Padding < Room ? Padding : Room);
        continue;
      }
    }
    Out = CopyString(Out, End, String);
  }
  *Out = '\0';
  return (UINTN)(Out - Buffer);
}

}  // namespace

extern "C" {

UINTN AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  PRINT_ARGUMENTS Arguments(Marker);
  UINTN Count = FormatInto(StartOfBuffer, BufferSize, FormatString, Arguments);
  Arguments.EndList();
  VA_END(Marker);
  return Count;
}

UINTN AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, VA_LIST Marker) {
  PRINT_ARGUMENTS Arguments(Marker);
  UINTN Count = FormatInto(StartOfBuffer, BufferSize, FormatString, Arguments);
  Arguments.EndList();
  return Count;
}

UINTN AsciiBSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, BASE_LIST Marker) {
  PRINT_ARGUMENTS Arguments(Marker);
  return FormatInto(StartOfBuffer, BufferSize, FormatString, Arguments);
}

}  // extern "C"
