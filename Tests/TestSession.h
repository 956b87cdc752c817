// The sessions the tests create, counted per engine for the summary make test prints
// ("[ engines  ] host image", EngineListener.cpp): the count is the tests' own business.
#pragma once

#include <string>

#include "Session.h"

namespace vantrel::test {

inline unsigned &SessionsCreated(runner::EngineKind engine) {
  static unsigned created[2] = {0, 0};
  return created[engine == runner::EngineKind::Host ? 0 : 1];
}

// A session, counted as soon as it is asked for (a module the engine refuses counts too).
class TestSession : public runner::Session {
 public:
  TestSession(const sim::Scenario &scenario, runner::EngineKind engine, const std::string &variant = "",
              const std::string &image_path = "")
      : Session((++SessionsCreated(engine), scenario), engine, variant, image_path) {}
};

}  // namespace vantrel::test
