// SetJump and LongJump, the resume point the start-up chain keeps: the host build's
// pair (the image's runs under the emulator in ImageEngineTest's start-up), and the
// assertion a misaligned buffer meets on both engines.
#include <gtest/gtest.h>

#include "BothEngines.h"
#include "Library/BaseLib.h"
#include "SessionHelpers.h"

namespace vantrel::test {
namespace {

using sim::Scenario;

// The resume point works in the host build: SetJump returns 0, then the LongJump value.
TEST(SetJump, HostBuildResumesWithTheLongJumpValue) {
  TestSession s(Scenario{}, EngineKind::Host);
  using SetJumpFn = UINTN (*)(BASE_LIBRARY_JUMP_BUFFER *);
  using LongJumpFn = void (*)(BASE_LIBRARY_JUMP_BUFFER *, UINTN);
  auto set_jump = reinterpret_cast<SetJumpFn>(s.Symbol("SetJump"));
  auto long_jump = reinterpret_cast<LongJumpFn>(s.Symbol("LongJump"));
  static BASE_LIBRARY_JUMP_BUFFER buffer;
  static volatile int passes = 0;
  volatile UINTN result = set_jump(&buffer);
  passes = passes + 1;
  if (result == 0) long_jump(&buffer, ~UINTN(0));
  EXPECT_EQ(result, ~UINTN(0));
  EXPECT_EQ(passes, 2);
  EXPECT_NE(buffer.Rip, 0u);
  EXPECT_EQ(buffer.Ssp, 0u);
}

// A misaligned jump buffer is reported by SetJump's own assertion.
TEST(SetJump, MisalignedJumpBufferIsReported) {
  RunBothWays(Scenario{}, [](Session &s) {
    ASSERT_EQ(s.Boot(), EFI_SUCCESS);
    const size_t before = Console(s).size();
    uint64_t buffer = s.platform().AllocSmmCore(sizeof(BASE_LIBRARY_JUMP_BUFFER) + 16, 16) + 4;
    EXPECT_EQ(s.Call("SetJump", {buffer}), 0u);
    EXPECT_EQ(Console(s).substr(before), "ASSERT [Vantrel] SetJump(28): ((UINTN)JumpBuffer & (8 - 1)) == 0\r\n");
  });
}

}  // namespace
}  // namespace vantrel::test
