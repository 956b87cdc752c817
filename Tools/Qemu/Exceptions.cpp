// Processor exceptions, in either copy of the harness. A breakpoint is how the module's
// assertions stop: it is counted and the module goes on, as under a debugger that
// continues. Every other exception is reported with its vector, the address it concerns
// and the instruction by symbol (for a fetch that faults, the caller too), and ends the
// run. Inside SMM every exception runs on the exception stack (IST1), so a fault on a
// bad stack is reported like any other.
//
// Symbols: the image's come from its linker map (the second multiboot module), copied
// into SMRAM at the start so that a sealed SMI can still name them; the harness's from
// the list "llvm-nm -n -C" made of the SMRAM copy, which the build places after it.
#include "FirmwareCore/SymbolMap.h"
#include "FirmwareCore/Text.h"
#include "Harness.h"

extern "C" __attribute__((weak)) char HarnessSymbols[];

namespace vantrel::qemu {

UINT32 gBreakpoints = 0;

namespace {

char mMap[0x10000];
UINT64 mMapSize;

bool Hex(const char *P, const char *End, UINT64 &Value) { return FirmwareCore::ParseHex(P, End, &Value); }

struct Token {
  const char *Start;
  const char *End;
};
// Splits the line at P (up to a newline or NUL) into blank-separated tokens; returns the
// line's end, or nullptr at the end of the text.
const char *Line(const char *P, const char *TextEnd, Token *Tokens, UINT32 Max, UINT32 &Count) {
  if (P >= TextEnd || *P == '\0') return nullptr;
  Count = 0;
  while (P < TextEnd && *P != '\n' && *P != '\0') {
    while (P < TextEnd && (*P == ' ' || *P == '\t' || *P == '\r')) ++P;
    const char *Start = P;
    while (P < TextEnd && *P != ' ' && *P != '\t' && *P != '\r' && *P != '\n' && *P != '\0') ++P;
    if (P != Start && Count < Max) Tokens[Count++] = {Start, P};
  }
  return P < TextEnd && *P == '\n' ? P + 1 : P;
}

struct Symbol {
  UINT64 Address = 0;
  const char *Name = nullptr;
  const char *NameEnd = nullptr;
};
void Consider(UINT64 Target, UINT64 Address, const char *Name, const char *NameEnd, Symbol &Best) {
  if (Address <= Target && (Best.Name == nullptr || Address >= Best.Address)) Best = {Address, Name, NameEnd};
}

// The map's symbol at or below an RVA, read by the firmware core's map reader.
Symbol ImageSymbol(UINT64 Rva) {
  Symbol Best;
  FirmwareCore::ForEachMapSymbol(mMap, mMapSize, 0, [&](const FirmwareCore::MapSymbol &S) {
    Consider(Rva, S.Rva, S.Name, S.Name + S.NameLength, Best);
  });
  return Best;
}

// "0000000007810000 T name(arguments)", addresses of the SMRAM copy.
Symbol HarnessSymbol(UINT64 Address, const char *Text) {
  Symbol Best;
  Token T[4];
  UINT32 N;
  for (const char *P = Text; (P = Line(P, (const char *)~0ULL, T, 4, N)) != nullptr;) {
    UINT64 Value;
    if (N < 3 || T[1].End - T[1].Start != 1 || (*T[1].Start | 0x20) != 't' || !Hex(T[0].Start, T[0].End, Value))
      continue;
    // The name ends where its argument list starts: a '(' that follows a letter or digit.
    const char *NameEnd = T[2].Start;
    while (*NameEnd != '\n' && *NameEnd != '\0' && !(*NameEnd == '(' && NameEnd > T[2].Start && NameEnd[-1] != ':'))
      ++NameEnd;
    // A template's name comes after its return type: the last blank outside <...> and
    // "(anonymous namespace)".
    const char *NameStart = T[2].Start;
    int Depth = 0;
    for (const char *C = T[2].Start; C < NameEnd; ++C)
      if (*C == '<' || *C == '(')
        ++Depth;
      else if (*C == '>' || *C == ')')
        --Depth;
      else if (*C == ' ' && Depth == 0)
        NameStart = C + 1;
    Consider(Address, Value, NameStart, NameEnd, Best);
  }
  return Best;
}

// The name without "(anonymous namespace)::", then the offset.
void PrintName(const Symbol &S, UINT64 Address) {
  static const char kAnonymous[] = "(anonymous namespace)::";
  for (const char *C = S.Name; C < S.NameEnd; ++C) {
    if ((UINT64)(S.NameEnd - C) >= sizeof(kAnonymous) - 1 &&
        __builtin_memcmp(C, kAnonymous, sizeof(kAnonymous) - 1) == 0)
      C += sizeof(kAnonymous) - 2;
    else
      Print("%c", *C);
  }
  Print("+0x%llx", Address - S.Address);
}

bool InSmramCopy() { return (UINTN)HarnessImageStart == (UINTN)HarnessSmramCopyBase; }

}  // namespace

void SetImageSymbols(const char *Map, UINT64 MapSize) {
  mMapSize = MapSize < sizeof(mMap) ? MapSize : sizeof(mMap);
  __builtin_memcpy(mMap, Map, mMapSize);
}

// The service whose entry lies at Address, after its location: " (gBS->LocateProtocol)".
void PrintService(UINT64 Address) {
  if (const FirmwareCore::ServiceInfo *Info = ServiceAt(Address))
    Print(" (%s%s)", FirmwareCore::TablePrefix(Info->Table), Info->Name);
}

void PrintLocation(UINT64 Address) {
  if (const char *Region = RegionName(Address)) {
    Print("%s", Region);
    PrintService(Address);
    return;
  }
  if (gImage.Base != 0 && Address >= gImage.Base && Address - gImage.Base < gImage.Size) {
    UINT64 Rva = Address - gImage.Base;
    Symbol S = ImageSymbol(Rva);
    Print("image ");
    if (S.Name != nullptr)
      PrintName(S, Rva);
    else
      Print("rva 0x%llx", Rva);
    return;
  }
  if (Address >= (UINT64)(UINTN)HarnessImageStart && Address < (UINT64)(UINTN)HarnessSmramEnd) {
    // The list names the SMRAM copy's addresses; this copy's lie a fixed distance away.
    UINT64 Distance = (UINT64)(UINTN)HarnessSmramCopyBase - (UINT64)(UINTN)HarnessImageStart;
    const char *Text = InSmramCopy() ? HarnessSmramEnd : HarnessSymbols;
    Symbol S = Text != nullptr ? HarnessSymbol(Address + Distance, Text) : Symbol{};
    Print("harness ");
    if (S.Name != nullptr)
      PrintName(S, Address + Distance);
    else
      Print("+0x%llx", Address - (UINT64)(UINTN)HarnessImageStart);
    PrintService(Address);
    return;
  }
  Print("outside every image");
}

}  // namespace vantrel::qemu

using namespace vantrel::qemu;

extern "C" {

struct ExceptionFrame {
  UINT64 R15, R14, R13, R12, R11, R10, R9, R8, Rdi, Rsi, Rbp, Rbx, Rdx, Rcx, Rax;
  UINT64 Vector, ErrorCode, Rip, Cs, Rflags, Rsp, Ss;
};

void HarnessException(ExceptionFrame *F) {
  static const char *const kNames[] = {"divide error",
                                       "debug",
                                       "NMI",
                                       "breakpoint",
                                       "overflow",
                                       "bound range",
                                       "invalid opcode",
                                       "device not available",
                                       "double fault",
                                       "coprocessor segment overrun",
                                       "invalid TSS",
                                       "segment not present",
                                       "stack fault",
                                       "general protection",
                                       "page fault",
                                       "reserved",
                                       "x87 floating point",
                                       "alignment check",
                                       "machine check",
                                       "SIMD floating point",
                                       "virtualization",
                                       "control protection"};
  bool InImage = gImage.Base != 0 && F->Rip >= gImage.Base && F->Rip - gImage.Base < gImage.Size;
  if (F->Vector == 3) {
    ++gBreakpoints;
    Print("breakpoint: rip 0x%llx", F->Rip);
    if (InImage) Print(" (image rva 0x%llx)", F->Rip - gImage.Base);
    Print("\nbreakpoint: at ");
    PrintLocation(F->Rip);
    Print("\n");
    return;
  }
  // A fault while this reports one (the frame it reads was not there) ends the run.
  static bool Reporting = false;
  if (Reporting) {
    Print("fault: vector %llu at rip 0x%llx while reporting a fault\n", F->Vector, F->Rip);
    Exit(kExitFault);
  }
  Reporting = true;
  UINT64 Cr2;
  __asm__ __volatile__("mov %%cr2, %0" : "=r"(Cr2));
  Print("fault: vector %llu (%s), error code 0x%llx, %s\n", F->Vector,
        F->Vector < ARRAY_SIZE(kNames) ? kNames[F->Vector] : "reserved", F->ErrorCode,
        InSmramCopy() ? "inside SMM" : "outside SMM");
  if (F->Vector == 14) {
    Print("fault: address 0x%llx (%s, %s), ", Cr2, F->ErrorCode & 1 ? "protection" : "not mapped",
          F->ErrorCode & 0x10 ? "fetch"
          : F->ErrorCode & 2  ? "write"
                              : "read");
    PrintLocation(Cr2);
    Print("\n");
  }
  Print("fault: instruction 0x%llx, ", F->Rip);
  PrintLocation(F->Rip);
  // A fetch that faults at its target was reached by a call: the return address on the
  // stack names the calling instruction's function and the offset after it.
  if (F->Vector == 14 && (F->ErrorCode & 0x10) && Cr2 == F->Rip && Mapped(F->Rsp) && Mapped(F->Rsp + 7)) {
    const UINT64 Return = *(const UINT64 *)(UINTN)F->Rsp;
    Print("\nfault: called from 0x%llx (the return address), ", Return);
    PrintLocation(Return);
  }
  Print("\nfault: rsp 0x%llx rax 0x%llx rcx 0x%llx rdx 0x%llx\n", F->Rsp, F->Rax, F->Rcx, F->Rdx);
  Exit(kExitFault);
}

}  // extern "C"
