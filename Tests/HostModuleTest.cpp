// The host build as a loaded module: where an address lies in it, by function name and
// offset, static functions included.
#include <gtest/gtest.h>

#include <string>

#include "HostModule.h"

namespace vantrel::test {
namespace {

using runner::HostModule;

void NotInTheModule() {}

// The host build's stuck location comes from the module's symbol table: exported and
// static functions are named alike, with the offset into them.
TEST(HostModule, LocateNamesStaticFunctionsToo) {
  HostModule module;
  const auto *write = static_cast<const char *>(module.Symbol("SerialPortWrite"));
  EXPECT_EQ(module.Locate(write), "SerialPortWrite+0x0");
  EXPECT_EQ(module.Locate(write + 0x11), "SerialPortWrite+0x11");
  EXPECT_EQ(module.Locate(reinterpret_cast<const void *>(&NotInTheModule)), "") << "not in the module";
  // UartInitialize is static: no exported symbol names it. It lies near the exported
  // serial-port functions; a scan around them must find it by name.
  bool found = false;
  for (long offset = -0x1000; offset < 0x1000 && !found; offset += 8)
    found = module.Locate(write + offset).rfind("UartInitialize+0x", 0) == 0;
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vantrel::test
