#include "Board.h"

#include "DebugProvider.h"
#include "Sim/HobList.h"
#include "Sim/SuperIo.h"
#include "Sim/Uart16550.h"

namespace vantrel::sim {

const std::vector<BoardPartMaker> &BoardParts() {
  static const std::vector<BoardPartMaker> parts = {
      {"checkpoint-ports", MakeCheckpointPorts},
      {"cmos", MakeCmos},
      {DebugProvider::kPartName, MakeDebugProvider},  // takes SMRAM for its record
      {HobListPart::kPartName, MakeHobLists},         // takes boot memory and SMRAM for the lists
      {"pci-express", MakePciExpress},
      {"pm-timer", MakePmTimer},
      {SuperIo::kPartName, MakeSuperIo},
      {UartPart::kPartName, MakeUarts},
  };
  return parts;
}

}  // namespace vantrel::sim
