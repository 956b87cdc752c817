// The HOB walks of the host build of the module over any bytes. The bytes are the
// list's memory: they sit at the very end of simulated SMRAM, whose allocation ends
// where they end, so a read past them is caught. Each walk returns NULL or a HOB of the
// wanted type whose header (and name) lie inside the bytes; on a well-formed list each one
// returns exactly the HOB a plain walk of the list finds.
#include "Guids.h"
#include "Uefi.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Fuzz.h"
#include "Sim/HobList.h"
#include "Session.h"

namespace {

using vantrel::runner::EngineKind;
using vantrel::runner::Session;

constexpr size_t kMaxList = 0x10000;
constexpr size_t kMaxNames = 32;
const EFI_GUID kFrequencyGuid = PERFORMANCE_COUNTER_FREQUENCY_HOB_GUID;

// One module for the whole run: the walks keep no state, and a fresh load per input
// would cost more than the walks.
Session &Module() {
  static Session *session = [] {
    auto *s = new Session(vantrel::sim::Scenario{}, EngineKind::Host);
    FUZZ_CHECK(s->Boot() == EFI_SUCCESS);
    return s;
  }();
  return *session;
}

uint16_t Type(const uint8_t *hob) { return uint16_t(hob[0] | hob[1] << 8); }
uint16_t Length(const uint8_t *hob) { return uint16_t(hob[2] | hob[3] << 8); }

struct Scan {
  std::vector<size_t> hobs;  // offsets of the HOBs before the end HOB
  bool well_formed = false;  // ends in an end HOB, every length a sound multiple of 8
};

Scan ScanList(const uint8_t *list, size_t size) {
  Scan scan;
  for (size_t pos = 0; pos + 8 <= size;) {
    const uint16_t type = Type(list + pos), length = Length(list + pos);
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      scan.well_formed = true;
      break;
    }
    if (length < 8 || length % 8 != 0 || length > size - pos ||
        (type == EFI_HOB_TYPE_GUID_EXTENSION && length < sizeof(EFI_HOB_GUID_TYPE)))
      break;
    scan.hobs.push_back(pos);
    pos += length;
  }
  return scan;
}

// What a plain walk from hobs[from] finds: the first HOB of `type` (and `name`).
long Expected(const uint8_t *list, const Scan &scan, size_t from, uint16_t type, const EFI_GUID *name) {
  for (size_t i = from; i < scan.hobs.size(); ++i) {
    const uint8_t *hob = list + scan.hobs[i];
    if (Type(hob) != type) continue;
    if (name && std::memcmp(hob + 8, name, sizeof(EFI_GUID)) != 0) continue;
    return long(scan.hobs[i]);
  }
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A list starts 8-byte aligned; its memory is the input, down to a multiple of 8.
  size &= ~size_t(7);
  if (size < 8 || size > kMaxList) return 0;
  Session &s = Module();
  auto &p = s.platform();
  const auto &smram = p.smram();
  const uint64_t base = smram.base + smram.size - size;
  std::memcpy(p.Host(base, size), data, size);
  const uint8_t *list = static_cast<const uint8_t *>(p.Host(base, size));
  const Scan scan = ScanList(list, size);

  // A found HOB: its header (and name) inside the bytes, of the wanted type and name.
  auto check = [&](uint64_t found, uint16_t type, const EFI_GUID *name) -> long {
    if (found == 0) return -1;
    FUZZ_CHECK(found >= base && found - base <= size - 8);
    const uint8_t *hob = list + (found - base);
    FUZZ_CHECK(Type(hob) == type);
    FUZZ_CHECK(Length(hob) >= 8);
    if (name) {
      FUZZ_CHECK(Length(hob) >= sizeof(EFI_HOB_GUID_TYPE));
      FUZZ_CHECK(std::memcmp(hob + 8, name, sizeof(EFI_GUID)) == 0);
    }
    return long(found - base);
  };

  // Names to look for: two the board uses and every one the list holds.
  std::vector<EFI_GUID> names = {kFrequencyGuid, vantrel::sim::HobListPart::kOtherGuid};
  for (size_t at : scan.hobs)
    if (Type(list + at) == EFI_HOB_TYPE_GUID_EXTENSION && names.size() < kMaxNames) {
      EFI_GUID g;
      std::memcpy(&g, list + at + 8, sizeof g);
      names.push_back(g);
    }
  static const uint64_t guid = p.AllocBoot(sizeof(EFI_GUID) * kMaxNames, 8);
  std::memcpy(p.Host(guid, sizeof(EFI_GUID) * names.size()), names.data(), sizeof(EFI_GUID) * names.size());

  const uint16_t types[] = {EFI_HOB_TYPE_HANDOFF,
                            EFI_HOB_TYPE_MEMORY_ALLOCATION,
                            EFI_HOB_TYPE_RESOURCE_DESCRIPTOR,
                            EFI_HOB_TYPE_GUID_EXTENSION,
                            EFI_HOB_TYPE_FV,
                            EFI_HOB_TYPE_CPU,
                            EFI_HOB_TYPE_UNUSED,
                            Type(list)};
  // Walks from the start and from every HOB a plain walk reaches.
  std::vector<size_t> starts = {0};
  for (size_t i = 1; i < scan.hobs.size() && starts.size() < 16; ++i) starts.push_back(scan.hobs[i]);
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t from = k;  // starts[k] is scan.hobs[k]
    for (uint16_t type : types) {
      long got = check(s.Call("GetNextHob", {type, base + starts[k]}), type, nullptr);
      if (scan.well_formed) FUZZ_CHECK(got == Expected(list, scan, from, type, nullptr));
    }
    for (size_t n = 0; n < names.size(); ++n) {
      long got = check(s.Call("GetNextGuidHob", {guid + n * sizeof(EFI_GUID), base + starts[k]}),
                       EFI_HOB_TYPE_GUID_EXTENSION, &names[n]);
      if (scan.well_formed) FUZZ_CHECK(got == Expected(list, scan, from, EFI_HOB_TYPE_GUID_EXTENSION, &names[n]));
    }
  }
  // The list in use, as GetFirstGuidHob finds it after End of DXE.
  *s.Variable<uint64_t>("mSmmHobLibHobList") = base;
  for (size_t n = 0; n < names.size(); ++n) {
    long got = check(s.Call("GetFirstGuidHob", {guid + n * sizeof(EFI_GUID)}), EFI_HOB_TYPE_GUID_EXTENSION, &names[n]);
    if (scan.well_formed) FUZZ_CHECK(got == Expected(list, scan, 0, EFI_HOB_TYPE_GUID_EXTENSION, &names[n]));
  }
  *s.Variable<uint64_t>("mSmmHobLibHobList") = 0;
  return 0;
}
