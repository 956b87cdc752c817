/*
 * Builds a table of display names and argument counts from the VANTREL_SERVICES list on first use.
 * Info indexes it by service number and FindService searches it by name, so the table keeps the
 * order of the list.
 */
#include "Services.h"

#include <string>

namespace vantrel::sim {

namespace {
struct Entry {
  const char *id_name;
  int args;
};
constexpr Entry kEntries[] = {
#define X(name, args) {#name, args},
    VANTREL_SERVICES(X)
#undef X
};
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == kServiceCount);

// Display names as firmware engineers know them: boot and runtime services bare,
// protocol functions qualified by their protocol.
struct Table {
  ServiceInfo info[kServiceCount];
  std::string names[kServiceCount];
  Table() {
    for (size_t i = 0; i < kServiceCount; ++i) {
      std::string n = kEntries[i].id_name;
      bool smram = false;
      // The prefix decides the shown name: BsLocateProtocol becomes LocateProtocol.
      if (n.rfind("Bs", 0) == 0 || n.rfind("Rt", 0) == 0)
        n = n.substr(2);
      else if (n.rfind("SmmBase2", 0) == 0)
        n = "SmmBase2." + n.substr(8);
      else if (n.rfind("SmmAccess2", 0) == 0)
        n = "SmmAccess2." + n.substr(10);
      else if (n.rfind("Dbg", 0) == 0)
        n = "DebugMessage." + n.substr(3), smram = true;
      else
        smram = true;  // SMM system table
      names[i] = n;
      // The entry points into names[i], so a Table must stay where it was built; a copy would
      // still point at the old strings.
      info[i] = {names[i].c_str(), kEntries[i].args, smram};
    }
  }
};
const Table &GetTable() {
  static const Table table;
  return table;
}
}  // namespace

const ServiceInfo &Info(ServiceId id) { return GetTable().info[size_t(id)]; }

// Needs the exact display name, and leaves id untouched when nothing matches.
bool FindService(const std::string &name, ServiceId &id) {
  for (size_t i = 0; i < kServiceCount; ++i)
    if (GetTable().names[i] == name) {
      id = ServiceId(i);
      return true;
    }
  return false;
}

}  // namespace vantrel::sim
