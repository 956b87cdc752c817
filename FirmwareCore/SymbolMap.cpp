/*
 * Splits map text into lines and blank-separated tokens, then lets the latest recognised heading
 * decide how the rows after it are read. Rows that fit neither layout are passed over silently.
 * Names given to the visitor point into the caller's text, so that text must outlive them.
 */
#include "FirmwareCore/SymbolMap.h"

#include "Text.h"

namespace FirmwareCore {

namespace {

struct Token {
  const char *Start;
  const char *End;
  UINT64 Length() const { return (UINT64)(End - Start); }
  bool Is(const char *Word) const {
    UINT64 I = 0;
    // The length test comes before the read, so a word longer than the token fails without
    // touching text past End.
    for (; Word[I] != '\0'; ++I)
      if (I >= Length() || Start[I] != Word[I]) return false;
    return I == Length();
  }
};

bool Hex(const char *P, const char *End, UINT64 &Value) { return ParseHex(P, End, &Value); }

// Whether the line [Start, End) contains Word.
bool Contains(const char *Start, const char *End, const char *Word) {
  UINT64 Length = 0;
  while (Word[Length] != '\0') ++Length;
  for (const char *P = Start; (UINT64)(End - P) >= Length; ++P)
    if (__builtin_memcmp(P, Word, Length) == 0) return true;
  return false;
}

}  // namespace

void ReadMapSymbols(const char *Text, UINT64 Size, UINT64 PreferredBase, void (*Visit)(void *, const MapSymbol &),
                    void *Context) {
  enum { kNone, kPublics, kLlvm } Mode = kNone;
  UINT64 Preferred = PreferredBase;
  UINT64 SymbolColumn = 0;
  const char *TextEnd = Text + Size;
  for (const char *LineStart = Text; LineStart < TextEnd && *LineStart != '\0';) {
    const char *LineEnd = LineStart;
    while (LineEnd < TextEnd && *LineEnd != '\n' && *LineEnd != '\0') ++LineEnd;
    Token T[8];
    UINT32 N = 0;
    for (const char *P = LineStart; P < LineEnd;) {
      while (P < LineEnd && (*P == ' ' || *P == '\t' || *P == '\r')) ++P;
      const char *Start = P;
      while (P < LineEnd && *P != ' ' && *P != '\t' && *P != '\r') ++P;
      // Tokens past the eighth are dropped; N then stays 8, which still cannot pass for the exact
      // 4 or 6 tested below.
      if (P != Start && N < 8) T[N++] = {Start, P};
    }
    UINT64 Value;
    // Blank lines must be taken out first, because the next branch reads T[N - 1].
    if (N == 0) {
    } else if (Contains(LineStart, LineEnd, "Preferred load address is") && Hex(T[N - 1].Start, T[N - 1].End, Value)) {
      Preferred = Value;
    } else if (Contains(LineStart, LineEnd, "Publics by Value") || Contains(LineStart, LineEnd, "Static symbols")) {
      Mode = kPublics;
    } else if (N == 6 && T[0].Is("Address") && T[1].Is("Size") && T[5].Is("Symbol")) {
      Mode = kLlvm;
      // Rows with a section or object name last can also have four tokens; only the starting
      // column tells a symbol from them.
      SymbolColumn = (UINT64)(T[5].Start - LineStart);
    } else if (Mode == kPublics && N >= 3) {
      const char *Colon = T[0].Start;
      while (Colon < T[0].End && *Colon != ':') ++Colon;
      UINT64 Section, Offset;
      // Offset is parsed only to validate the row. The comparison with Preferred keeps the
      // subtraction from wrapping: 0000000140001010 with base 0x140000000 gives RVA 0x1010.
      if (Colon < T[0].End && Hex(T[0].Start, Colon, Section) && Hex(Colon + 1, T[0].End, Offset) &&
          Hex(T[2].Start, T[2].End, Value) && Section != 0 && Value >= Preferred)
        Visit(Context, {Value - Preferred, T[1].Start, (UINT32)T[1].Length()});
    } else if (Mode == kLlvm && N == 4 && Hex(T[0].Start, T[0].End, Value) &&
               (UINT64)(T[3].Start - LineStart) >= SymbolColumn) {
      Visit(Context, {Value, T[3].Start, (UINT32)T[3].Length()});
    }
    LineStart = LineEnd < TextEnd ? LineEnd + 1 : LineEnd;
  }
}

}  // namespace FirmwareCore
