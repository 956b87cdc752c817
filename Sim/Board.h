// The simulated board's parts, each made by its own function.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform.h"

namespace vantrel::sim {

std::unique_ptr<Part> MakeCheckpointPorts(Platform &platform, const Scenario &scenario);
std::unique_ptr<Part> MakeCmos(Platform &platform, const Scenario &scenario);
std::unique_ptr<Part> MakeDebugProvider(Platform &platform, const Scenario &scenario);
std::unique_ptr<Part> MakeHobLists(Platform &platform, const Scenario &scenario);
std::unique_ptr<Part> MakePciExpress(Platform &platform, const Scenario &scenario);
std::unique_ptr<Part> MakePmTimer(Platform &platform, const Scenario &scenario);
std::unique_ptr<Part> MakeSuperIo(Platform &platform, const Scenario &scenario);
std::unique_ptr<Part> MakeUarts(Platform &platform, const Scenario &scenario);

struct BoardPart {
  const char *name;
  std::unique_ptr<Part> (*make)(Platform &platform, const Scenario &scenario);
};

// The parts in the order they are attached: the order in which they take memory, map
// their ports and appear in reports and observations.
const std::vector<BoardPart> &BoardParts();

}  // namespace vantrel::sim
