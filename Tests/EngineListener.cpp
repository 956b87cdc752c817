// Prints, after each test, which engines it ran the module on, for the summary make
// test prints ("[ engines  ] host image").
#include <gtest/gtest.h>

#include <cstdio>

#include "Session.h"

namespace vantrel::test {

using namespace vantrel::runner;
namespace {

class EngineListener : public ::testing::EmptyTestEventListener {
  unsigned host_ = 0, image_ = 0;
  void OnTestStart(const ::testing::TestInfo &) override {
    host_ = Session::Created(EngineKind::Host);
    image_ = Session::Created(EngineKind::Image);
  }
  void OnTestEnd(const ::testing::TestInfo &) override {
    const bool host = Session::Created(EngineKind::Host) != host_,
               image = Session::Created(EngineKind::Image) != image_;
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
