/*
 * Builds a HOB list in a fixed buffer through chained calls, then copies it to where a module will
 * read it. Every builder method adds its HOB through Append, which hands out zeroed space and
 * records the offset. The first request that does not fit sets a sticky flag and later ones are
 * dropped, so a caller can chain freely and test Overflowed() once. Place fills in the addresses
 * last, since they depend on the finished size and the base.
 */
#include "FirmwareCore/HobList.h"

namespace FirmwareCore {

namespace {

constexpr UINT32 kHandoffVersion = 0x0009;

template <typename T>
void Put(UINT8 *At, T Value) {
  __builtin_memcpy(At, &Value, sizeof(T));
}

}  // namespace

// A HOB of `Total` zero bytes whose header says `Type` and `Length`; nullptr when it does
// not fit.
UINT8 *HobListWriter::Append(UINT16 Type, UINT16 Length, UINT32 Total) {
  if (mOverflowed || mCount == kMaxHobs || Total > kCapacity - mSize) {
    mOverflowed = true;
    return nullptr;
  }
  UINT8 *Hob = mBytes + mSize;
  __builtin_memset(Hob, 0, Total);
  Put<UINT16>(Hob, Type);
  Put<UINT16>(Hob + 2, Length);
  mOffsets[mCount++] = mSize;
  // Advances by the bytes really laid down, not by Length, so a Raw HOB with a false length does
  // not shift the next one.
  mSize += Total;
  return Hob;
}

HobListWriter &HobListWriter::Handoff(UINT64 MemoryBottom, UINT64 MemoryTop) {
  constexpr UINT16 kLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  if (UINT8 *Hob = Append(EFI_HOB_TYPE_HANDOFF, kLength, kLength)) {
    Put<UINT32>(Hob + OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, Version), kHandoffVersion);
    mIsHandoff[mCount - 1] = true;
    mMemoryBottom = MemoryBottom;
    mMemoryTop = MemoryTop;
  }
  return *this;
}

HobListWriter &HobListWriter::Guid(const EFI_GUID &Name, const void *Payload, UINT32 Length) {
  const UINT32 Total = sizeof(EFI_HOB_GUID_TYPE) + ((Length + 7) & ~7u);
  // Length is tested on its own because Length + 7 can wrap: 0xFFFFFFFF would give a Total of just
  // 24. A 5-byte payload gives 24 + 8 = 32.
  if (Length > 0xFFF8 || Total > 0xFFF8) {
    mOverflowed = true;
    return *this;
  }
  if (UINT8 *Hob = Append(EFI_HOB_TYPE_GUID_EXTENSION, (UINT16)Total, Total)) {
    __builtin_memcpy(Hob + OFFSET_OF(EFI_HOB_GUID_TYPE, Name), &Name, sizeof(EFI_GUID));
    if (Length != 0) __builtin_memcpy(Hob + sizeof(EFI_HOB_GUID_TYPE), Payload, Length);
  }
  return *this;
}

HobListWriter &HobListWriter::Other(UINT16 Type, UINT16 Body) {
  const UINT32 Total = sizeof(EFI_HOB_GENERIC_HEADER) + ((Body + 7u) & ~7u);
  if (Total > 0xFFF8) {
    mOverflowed = true;
    return *this;
  }
  Append(Type, (UINT16)Total, Total);
  return *this;
}

HobListWriter &HobListWriter::Raw(UINT16 Type, UINT16 Length, const void *Bytes, UINT32 Count) {
  // Keeps header size plus Count from wrapping in Append's 32-bit Total.
  if (Count > kCapacity) {
    mOverflowed = true;
    return *this;
  }
  if (UINT8 *Hob = Append(Type, Length, sizeof(EFI_HOB_GENERIC_HEADER) + Count))
    if (Count != 0) __builtin_memcpy(Hob + sizeof(EFI_HOB_GENERIC_HEADER), Bytes, Count);
  return *this;
}

HobListWriter &HobListWriter::End() {
  // Taken before Append moves mSize on; this is where the end HOB starts.
  const UINT32 At = mSize;
  if (Append(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), sizeof(EFI_HOB_GENERIC_HEADER)) &&
      mFirstEnd < 0)
    mFirstEnd = (INT32)At;
  return *this;
}

void HobListWriter::Place(void *Destination, UINT64 Base) const {
  auto *Out = (UINT8 *)Destination;
  __builtin_memcpy(Out, mBytes, mSize);
  // With Base 0x1000, a hand-off HOB (56 bytes) and an end HOB (8), End is 0x1038 and free memory
  // starts at 0x1040.
  const UINT64 End = Base + (mFirstEnd < 0 ? mSize : (UINT32)mFirstEnd);
  for (UINT32 I = 0; I < mCount; ++I) {
    if (!mIsHandoff[I]) continue;
    UINT8 *Hob = Out + mOffsets[I];
    Put<UINT64>(Hob + OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), End);
    if (mMemoryTop != 0) {
      Put<UINT64>(Hob + OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop), mMemoryTop);
      Put<UINT64>(Hob + OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryBottom), mMemoryBottom);
      Put<UINT64>(Hob + OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryTop), mMemoryTop);
      Put<UINT64>(Hob + OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom), Base + mSize);
    }
  }
}

}  // namespace FirmwareCore
