// The simulated board's parts, each made by its own function.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform.h"

namespace vantrel::sim {

std::unique_ptr<BoardPart> MakeCheckpointPorts(Platform &platform, const Scenario &scenario);
std::unique_ptr<BoardPart> MakeCmos(Platform &platform, const Scenario &scenario);
std::unique_ptr<BoardPart> MakeDebugProvider(Platform &platform, const Scenario &scenario);
std::unique_ptr<BoardPart> MakeHobLists(Platform &platform, const Scenario &scenario);
std::unique_ptr<BoardPart> MakePciExpress(Platform &platform, const Scenario &scenario);
std::unique_ptr<BoardPart> MakePmTimer(Platform &platform, const Scenario &scenario);
std::unique_ptr<BoardPart> MakeSuperIo(Platform &platform, const Scenario &scenario);
std::unique_ptr<BoardPart> MakeUarts(Platform &platform, const Scenario &scenario);

struct BoardPartMaker {
  const char *name;
  std::unique_ptr<BoardPart> (*make)(Platform &platform, const Scenario &scenario);
};

// The parts in the order they are attached: the order in which they take memory, map
// their ports and appear in reports and observations.
const std::vector<BoardPartMaker> &BoardParts();

}  // namespace vantrel::sim
