// Start-up chain and marker protocol: constructor order and status tests, the merge of
// the entry status, destructors after a failed entry, the four trace lines.
#include <gtest/gtest.h>

#include "Both.h"
#include "Guids.h"

namespace vantrel::test {
namespace {

using sim::Scenario;

const EFI_GUID kMarker = XELOR_SMM4V0_READY_PROTOCOL_GUID;

TEST(Startup, DefaultBootPublishesMarkerWithNullInterface) {
  RunBothWays(Scenario{}, [](Session &s) {
    EXPECT_EQ(s.Boot(), EFI_SUCCESS);
    const sim::ProtocolEntry *marker = s.platform().FindSmmProtocol(kMarker);
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker->interface, 0u);
  });
}

}  // namespace
}  // namespace vantrel::test
