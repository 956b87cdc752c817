// Report output on QEMU's debug console, the exit port, and the few runtime routines a
// freestanding build needs.
#include "Harness.h"
#include "StatusNames.h"

namespace vantrel::qemu {

namespace {

constexpr UINT16 kDebugConsolePort = 0xE9;
constexpr UINT16 kDebugExitPort = 0xF4;

void PutChar(char C) { AsmOut8(kDebugConsolePort, (UINT8)C); }

// Digits come out lowest first, so they are buffered and printed backwards. The longest case, 20
// decimal digits for a 64-bit value, fits the buffer, and the do-while makes 0 print as one digit.
void PutNumber(UINT64 Value, unsigned Base, int Width, bool Zero, bool Negative) {
  char Digits[24];
  int Count = 0;
  do {
    Digits[Count++] = "0123456789abcdef"[Value % Base];
    Value /= Base;
  } while (Value != 0);
  int Length = Count + (Negative ? 1 : 0);
  // Blanks go before the sign and zeros after it: -5 at width 4 prints as "  -5", or as "-005"
  // with the 0 flag.
  if (!Zero)
    for (; Width > Length; --Width) PutChar(' ');
  if (Negative) PutChar('-');
  if (Zero)
    for (; Width > Length; --Width) PutChar('0');
  while (Count > 0) PutChar(Digits[--Count]);
}

// printf subset: %s %c %d %u %x with an optional 0 flag, a width and the l/ll length.
void VPrint(const char *Format, __builtin_va_list Args) {
  for (const char *P = Format; *P != '\0'; ++P) {
    if (*P != '%') {
      PutChar(*P);
      continue;
    }
    ++P;
    bool Zero = false;
    int Width = 0;
    int Longs = 0;
    if (*P == '0') {
      Zero = true;
      ++P;
    }
    while (*P >= '0' && *P <= '9') Width = Width * 10 + (*P++ - '0');
    // One l or more selects a 64-bit argument below; without any, 32 bits are fetched, so the
    // format must match what the caller passes.
    while (*P == 'l') {
      ++Longs;
      ++P;
    }
    switch (*P) {
      case 's': {
        const char *S = __builtin_va_arg(Args, const char *);
        int Length = 0;
        while (S[Length] != '\0') ++Length;
        for (; Width > Length; --Width) PutChar(' ');
        while (*S != '\0') PutChar(*S++);
        break;
      }
      case 'c': PutChar((char)__builtin_va_arg(Args, int)); break;
      case 'd': {
        INT64 V = Longs ? __builtin_va_arg(Args, long long) : __builtin_va_arg(Args, int);
        // The negation is done unsigned because the most negative INT64 has no positive
        // counterpart and negating it as signed would overflow.
        PutNumber(V < 0 ? 0 - (UINT64)V : (UINT64)V, 10, Width, Zero, V < 0);
        break;
      }
      case 'u':
      case 'x': {
        UINT64 V = Longs ? __builtin_va_arg(Args, unsigned long long) : __builtin_va_arg(Args, unsigned);
        PutNumber(V, *P == 'u' ? 10 : 16, Width, Zero, false);
        break;
      }
      case '%': PutChar('%'); break;
      default:
        PutChar('%');
        PutChar(*P);
        break;
    }
  }
}

}  // namespace

void Print(const char *Format, ...) {
  __builtin_va_list Args;
  __builtin_va_start(Args, Format);
  VPrint(Format, Args);
  __builtin_va_end(Args);
}

// Does not return, whatever the port write does: interrupts are masked, and the loop halts again
// if something such as an NMI wakes the processor.
void Exit(UINT32 Code) {
  AsmOut32(kDebugExitPort, Code);
  // Without the exit device there is nothing more to do than stop.
  for (;;) __asm__ __volatile__("cli; hlt");
}

// Ends the run through Exit, so code after a call to it may rely on the failed condition not
// holding.
void Fail(const char *Format, ...) {
  Print("harness error: ");
  __builtin_va_list Args;
  __builtin_va_start(Args, Format);
  VPrint(Format, Args);
  __builtin_va_end(Args);
  Print("\n");
  Exit(kExitHarness);
}

// The result is never null and can go straight to %s. Codes without a name are sorted by the top
// bit, which marks an EFI_STATUS as an error.
const char *StatusName(EFI_STATUS Status) {
  const char *Name = StatusNameOf(Status);
  return Name != nullptr ? Name : (Status & MAX_BIT) != 0 ? "other error" : "other warning";
}

}  // namespace vantrel::qemu

// The compiler may turn loops and aggregate copies into these calls.
extern "C" {
void *memset(void *Destination, int Value, unsigned long Length) {
  UINT8 *D = (UINT8 *)Destination;
  while (Length-- > 0) *D++ = (UINT8)Value;
  return Destination;
}
void *memcpy(void *Destination, const void *Source, unsigned long Length) {
  UINT8 *D = (UINT8 *)Destination;
  const UINT8 *S = (const UINT8 *)Source;
  while (Length-- > 0) *D++ = *S++;
  return Destination;
}
void *memmove(void *Destination, const void *Source, unsigned long Length) {
  UINT8 *D = (UINT8 *)Destination;
  const UINT8 *S = (const UINT8 *)Source;
  // The direction keeps overlapping bytes from being overwritten before they are read. Moving 3
  // bytes up by one must copy the last byte first; moving them down must start with the first.
  if (D < S) {
    while (Length-- > 0) *D++ = *S++;
  } else {
    while (Length-- > 0) D[Length] = S[Length];
  }
  return Destination;
}
int memcmp(const void *A, const void *B, unsigned long Length) {
  const UINT8 *X = (const UINT8 *)A;
  const UINT8 *Y = (const UINT8 *)B;
  // The first differing byte decides the sign, compared unsigned, so 0x80 ranks above 0x7F. A zero
  // length compares equal.
  for (unsigned long I = 0; I < Length; ++I)
    if (X[I] != Y[I]) return X[I] - Y[I];
  return 0;
}
}
