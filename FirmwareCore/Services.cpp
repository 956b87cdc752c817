/*
 * Looks services up by name and names their tables, while a compile-time check holds the service
 * list to the slot order of the boot and runtime tables.
 */
#include "FirmwareCore/Services.h"

namespace FirmwareCore {

namespace {

bool SameText(const char *A, const char *B) {
  while (*A != '\0' && *A == *B) ++A, ++B;
  // Equal only if both strings ended together, so a mere prefix does not match.
  return *A == *B;
}

// Boot and runtime services sit one after another from the first slot after the header.
constexpr bool Consecutive(ServiceTable Table) {
  UINT32 Expected = 0x18;
  for (const ServiceInfo &S : kServices) {
    if (S.Table != Table) continue;
    if (S.Offset != Expected) return false;
    Expected += 8;
  }
  return true;
}
static_assert(Consecutive(ServiceTable::Boot) && Consecutive(ServiceTable::Runtime), "table order");

}  // namespace

// Protocol members need their prefix, as in "SmmBase2.InSmm". *Id is left untouched when nothing
// matches.
bool FindService(const char *Name, ServiceId *Id) {
  for (UINT32 I = 0; I < kServiceCount; ++I)
    if (SameText(kServices[I].Name, Name)) {
      *Id = (ServiceId)I;
      return true;
    }
  return false;
}

const char *TablePrefix(ServiceTable Table) {
  switch (Table) {
    case ServiceTable::Boot: return "gBS->";
    case ServiceTable::Runtime: return "gRT->";
    case ServiceTable::Smm: return "gSmst->";
    default: return "";
  }
}

}  // namespace FirmwareCore
