// Runs a scenario on the host build and on the emulated image and checks that both
// runs did exactly the same thing.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "TestSession.h"

namespace vantrel::test {

using namespace vantrel::runner;

// Runs `body` on a fresh session for each engine, then compares the decoded traces
// entry by entry and every observation; a difference fails with the first differing
// entry of each run.
inline void RunBothWays(const sim::Scenario &scenario, const std::function<void(Session &)> &body,
                        const std::string &variant = "") {
  std::vector<Session::Outcome> outcomes;
  // The image is part of every test run (make test builds it); a missing image throws
  // from the session and fails the test.
  for (EngineKind engine : {EngineKind::Host, EngineKind::Image}) {
    SCOPED_TRACE(EngineName(engine));
    TestSession session(scenario, engine, variant);
    body(session);
    outcomes.push_back(session.Collect());
  }
  const auto &a = outcomes[0], &b = outcomes[1];
  const size_t n = std::min(a.trace.size(), b.trace.size());
  for (size_t i = 0; i < n; ++i)
    if (a.trace[i] != b.trace[i]) {
      ADD_FAILURE() << "traces differ at entry " << i << "\n  host build:     " << a.trace[i]
                    << "\n  emulated image: " << b.trace[i];
      return;
    }
  if (a.trace.size() != b.trace.size()) {
    ADD_FAILURE() << "trace lengths differ: host build " << a.trace.size() << ", emulated image " << b.trace.size()
                  << "; first extra entry: " << (a.trace.size() > n ? a.trace[n] : b.trace[n]);
    return;
  }
  for (const auto &[key, value] : a.observations) {
    auto it = b.observations.find(key);
    if (it == b.observations.end())
      ADD_FAILURE() << "observation " << key << " missing on the emulated image";
    else
      EXPECT_EQ(value, it->second) << "observation " << key << " differs";
  }
}

}  // namespace vantrel::test
