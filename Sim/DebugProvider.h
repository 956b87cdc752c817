// The platform debug message protocol as another SMM component would provide it: an
// SMM_DEBUG_MESSAGE_PROTOCOL record in SMRAM whose slots lead to this model, which
// records every call and answers GetLevelMask with a settable mask.
#pragma once

// The module's headers before the standard ones (Base.h spells NULL its own way).
#include "Uefi.h"

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "Platform.h"

namespace vantrel::sim {

class DebugProvider : public BoardPart {
 public:
  static constexpr const char *kPartName = "debug-provider";

  enum class Slot { WriteMessage, GetLevelMask, ReportCheckpoint };
  struct Call {
    Slot slot = Slot::WriteMessage;
    std::string message;     // WriteMessage: the bytes the module passed
    uint64_t length = 0;     // WriteMessage: the length it passed
    uint8_t index = 0;       // GetLevelMask
    uint8_t code = 0;        // ReportCheckpoint
    uint64_t value = 0;      // ReportCheckpoint
    uint32_t answer = 0;     // GetLevelMask: the mask it returned
    size_t trace_index = 0;  // position of the call's entry in the machine's trace
  };

  DebugProvider(Platform &platform, const Scenario &scenario);

  // Installs the protocol in the SMM database now, as a provider loaded after this
  // module would. Returns the SMM core's status. Installing twice is refused.
  uint64_t Install();
  bool installed() const { return installed_; }
  // Module address of the protocol record.
  uint64_t record() const { return record_; }

  void SetLevelMask(uint32_t mask) { level_mask_ = mask; }
  uint32_t level_mask() const { return level_mask_; }

  // Called after each recorded call, before the module resumes: what another
  // component might do meanwhile (tests use it to change memory between two steps).
  void OnCall(std::function<void(const Call &)> hook) { on_call_ = std::move(hook); }

  const std::vector<Call> &Calls() const { return calls_; }
  size_t Count(Slot slot) const;
  // Texts received through WriteMessage, in order.
  std::vector<std::string> Messages() const;

  void Report(std::ostream &out) const override;
  void Observe(std::map<std::string, std::string> &out) const override;

 private:
  Platform &platform_;
  uint64_t record_ = 0;
  bool installed_ = false;
  bool installed_late_ = false;
  bool null_interface_ = false;  // installed with a NULL interface instead of the record
  bool null_slots_ = false;      // the record's WriteMessage, ReportCheckpoint and GetLevelMask are NULL
  uint32_t level_mask_;
  std::vector<Call> calls_;
  std::function<void(const Call &)> on_call_;
};

// "\r\n" and other control bytes made visible; with `quotes`, '"' too (for text shown
// between quotes).
std::string EscapeText(const std::string &text, bool quotes = false);

}  // namespace vantrel::sim
