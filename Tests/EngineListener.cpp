// Prints, after each test, which engines it ran the module on, for the summary make
// test prints ("[ engines  ] host image").
#include <gtest/gtest.h>

#include <cstdio>

#include "TestSession.h"

namespace vantrel::test {

using namespace vantrel::runner;
namespace {

class EngineListener : public ::testing::EmptyTestEventListener {
  unsigned host_ = 0, image_ = 0;
  void OnTestStart(const ::testing::TestInfo &) override {
    host_ = SessionsCreated(EngineKind::Host);
    image_ = SessionsCreated(EngineKind::Image);
  }
  void OnTestEnd(const ::testing::TestInfo &) override {
    const bool host = SessionsCreated(EngineKind::Host) != host_, image = SessionsCreated(EngineKind::Image) != image_;
    if (host || image) printf("[ engines  ]%s%s\n", host ? " host" : "", image ? " image" : "");
  }
};

// Registered before main() runs; the listener list outlives it.
const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EngineListener);
  return true;
}();

}  // namespace
}  // namespace vantrel::test
