// The symbols of a linker map, in either layout lld-link writes, read from the map's
// text in place (nothing is copied or allocated):
//   /MAP      "  0001:00000010   Name   0000000140001010   Object.obj" under "Publics
//             by Value" and "Static symbols"; the address column is the preferred base
//             ("Preferred load address is ...") plus the RVA; section 0 is absolute.
//   /LLDMAP   "Address Size Align Out In Symbol" columns; addresses are RVAs, and a
//             symbol's name starts in the Symbol column.
// The image engine, `vantrel symbol` and the QEMU harness's fault reports read maps
// through this one reader.
#pragma once

#include "Base.h"

namespace FirmwareCore {

struct MapSymbol {
  UINT64 Rva;
  const char *Name;  // not terminated
  UINT32 NameLength;
};

// Calls Visit(Context, Symbol) for each symbol, in map order. `PreferredBase` serves
// until the map names its own.
void ReadMapSymbols(const char *Text, UINT64 Size, UINT64 PreferredBase, void (*Visit)(void *, const MapSymbol &),
                    void *Context);

// The same with any callable taking a `const MapSymbol &`.
template <typename Fn>
void ForEachMapSymbol(const char *Text, UINT64 Size, UINT64 PreferredBase, Fn &&Visit) {
  ReadMapSymbols(
      Text, Size, PreferredBase, [](void *Context, const MapSymbol &S) { (*(decltype(&Visit))Context)(S); },
      (void *)&Visit);
}

}  // namespace FirmwareCore
