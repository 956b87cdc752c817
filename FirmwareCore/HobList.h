// Lays HOBs end to end as an earlier boot phase hands them over, in a buffer of fixed
// size: the hand-off HOB first, GUID extension and other HOBs, the end HOB. For tests it
// also lays damaged ones (a header whose length disagrees with its bytes).
#pragma once

#include "Uefi.h"

namespace FirmwareCore {

class HobListWriter {
 public:
  static constexpr UINT32 kCapacity = 4096;
  static constexpr UINT32 kMaxHobs = 64;

  // The phase hand-off HOB (56 bytes). With a memory range it names that range as the
  // phase's memory, the part past the list as free; its end-of-list field is filled in
  // when the list is placed.
  HobListWriter &Handoff(UINT64 MemoryBottom = 0, UINT64 MemoryTop = 0);
  // A GUID extension HOB; the payload is padded to a multiple of 8 bytes.
  HobListWriter &Guid(const EFI_GUID &Name, const void *Payload = nullptr, UINT32 Length = 0);
  // A well-formed HOB of any type with `Body` zero bytes (rounded up to 8) after the header.
  HobListWriter &Other(UINT16 Type, UINT16 Body = 8);
  // A header with exactly these fields followed by `Count` bytes, which may disagree
  // with the length.
  HobListWriter &Raw(UINT16 Type, UINT16 Length, const void *Bytes = nullptr, UINT32 Count = 0);
  // The end-of-list HOB (8 bytes).
  HobListWriter &End();

  // Something did not fit (the list, the number of HOBs or a HOB's 16-bit length).
  bool Overflowed() const { return mOverflowed; }
  UINT32 Size() const { return mSize; }
  UINT32 Count() const { return mCount; }
  // Byte offset of the Index-th HOB from the start of the list.
  UINT32 Offset(UINT32 Index) const { return mOffsets[Index]; }
  // Copies the list to `Destination` (Size() bytes), which the module sees at `Base`:
  // hand-off HOBs name the first end HOB (or, without one, the first byte past the list).
  void Place(void *Destination, UINT64 Base) const;

 private:
  UINT8 *Append(UINT16 Type, UINT16 Length, UINT32 Total);

  UINT8 mBytes[kCapacity] = {};
  UINT32 mSize = 0;
  UINT32 mOffsets[kMaxHobs] = {};
  bool mIsHandoff[kMaxHobs] = {};  // made by Handoff(), not Raw()
  UINT32 mCount = 0;
  INT32 mFirstEnd = -1;
  UINT64 mMemoryBottom = 0, mMemoryTop = 0;
  bool mOverflowed = false;
};

}  // namespace FirmwareCore
