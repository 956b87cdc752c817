/*
 * Plays the provider of a debug message protocol towards the simulated module. The constructor
 * lays a table of service addresses in SMRAM and registers handlers for three of them. When the
 * module calls through one of these, the handler turns the raw arguments into a Call, words the
 * trace text, stores the record in calls_ and then runs the on_call_ hook. The counting and
 * reporting methods read calls_ afterwards. The protocol is published either during construction
 * or later through Install().
 */
#include "DebugProvider.h"
#include "Board.h"

#include <algorithm>
#include <cstring>

#include "Guids.h"

namespace vantrel::sim {

namespace {
constexpr EFI_GUID kDebugMessageGuid = SMM_DEBUG_MESSAGE_PROTOCOL_GUID;
// A provider takes what it is given, but a length beyond any debug buffer is a module
// fault; read no more than this much of it.
constexpr uint64_t kMaxMessageRead = 0x10000;

const char *SlotName(DebugProvider::Slot slot) {
  switch (slot) {
    case DebugProvider::Slot::WriteMessage: return "WriteMessage";
    case DebugProvider::Slot::GetLevelMask: return "GetLevelMask";
    case DebugProvider::Slot::ReportCheckpoint: return "ReportCheckpoint";
  }
  return "?";
}
}  // namespace

// Bytes are taken as unsigned, so 0x80 and above fall into the \x branch instead of comparing as
// negative. A backslash is doubled, which keeps a backslash followed by an n in the message apart
// from an escaped line feed.
std::string EscapeText(const std::string &text, bool quotes) {
  std::string out;
  for (unsigned char c : text) {
    if (quotes && c == '"')
      out += "\\\"";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\\')
      out += "\\\\";
    else if (c < 0x20 || c >= 0x7F)
      out += "\\x" + Hex(c, 2).substr(2);
    else
      out += char(c);
  }
  return out;
}

DebugProvider::DebugProvider(Platform &platform, const Scenario &scenario)
    : platform_(platform), level_mask_(scenario.provider.level_mask) {
  record_ = platform.AllocSmmCore(sizeof(SMM_DEBUG_MESSAGE_PROTOCOL), 8);
  // The record is a table of slot addresses; each leads to a platform service below.
  auto *slots = static_cast<uint64_t *>(platform.Host(record_, sizeof(SMM_DEBUG_MESSAGE_PROTOCOL)));
  // The order here is the record's layout: entry i lands at byte offset 8 * i, so
  // DbgReportCheckpoint (i = 4) sits at 0x20 and DbgGetLevelMask (i = 5) at 0x28. The zeroing
  // below uses the same indices and has to change with it.
  const ServiceId ids[] = {ServiceId::DbgWriteMessage, ServiceId::DbgSlot08,           ServiceId::DbgSlot10,
                           ServiceId::DbgSlot18,       ServiceId::DbgReportCheckpoint, ServiceId::DbgGetLevelMask};
  for (size_t i = 0; i < std::size(ids); ++i) slots[i] = platform.ServiceAddress(ids[i]);
  // A provider that left the slots the module calls empty.
  if (scenario.provider.null_slots) slots[0] = slots[4] = slots[5] = 0;
  if (scenario.provider.null_write_message) slots[0] = 0;
  null_interface_ = scenario.provider.null_interface;
  null_slots_ = scenario.provider.null_slots;

  // The handlers are set even if the scenario starts without the provider, because Install() may
  // publish the record later.
  platform.SetHandler(ServiceId::DbgWriteMessage, [this](const uint64_t *args, std::string &text) -> uint64_t {
    Call call;
    call.slot = Slot::WriteMessage;
    call.trace_index = platform_.machine().TraceSize();
    call.length = args[1];
    // The read is capped while call.length keeps what the module passed: a length of 0x20000 is
    // recorded as such beside 0x10000 bytes of message. With a length of 0 the address is not
    // resolved at all.
    uint64_t n = std::min(args[1], kMaxMessageRead);
    if (n != 0) call.message.assign(static_cast<const char *>(platform_.Host(args[0], n)), n);
    text = "(\"" + EscapeText(call.message) + "\", " + std::to_string(call.length) + ")";
    // The trace text has to be made before this move, which takes the message out of call; the
    // hook therefore gets the stored record.
    calls_.push_back(std::move(call));
    if (on_call_) on_call_(calls_.back());
    return 0;
  });
  platform.SetHandler(ServiceId::DbgGetLevelMask, [this](const uint64_t *args, std::string &text) -> uint64_t {
    Call call;
    call.slot = Slot::GetLevelMask;
    call.trace_index = platform_.machine().TraceSize();
    call.index = uint8_t(args[0]);
    // The answer is fixed before the hook runs, so a hook that calls SetLevelMask() changes the
    // next answer and not this one.
    call.answer = level_mask_;
    text = "(" + std::to_string(call.index) + ") -> " + Hex(call.answer, 8);
    calls_.push_back(call);
    if (on_call_) on_call_(calls_.back());
    return call.answer;
  });
  platform.SetHandler(ServiceId::DbgReportCheckpoint, [this](const uint64_t *args, std::string &text) -> uint64_t {
    Call call;
    call.slot = Slot::ReportCheckpoint;
    call.trace_index = platform_.machine().TraceSize();
    call.code = uint8_t(args[0]);
    call.value = args[1];
    // The value is a code address of the module, which differs between the host build
    // and the image; it is kept in Calls() but left out of the trace text.
    text = "(" + Hex(call.code, 2) + ", code address) -> Success";
    calls_.push_back(call);
    if (on_call_) on_call_(calls_.back());
    return 0;
  });

  if (scenario.provider.present) {
    platform.InstallSmmProtocol(kDebugMessageGuid, null_interface_ ? 0 : record_);
    installed_ = true;
  }
}

uint64_t DebugProvider::Install() {
  if (installed_) return EFI_INVALID_PARAMETER;
  uint64_t status = platform_.InstallSmmProtocol(kDebugMessageGuid, null_interface_ ? 0 : record_);
  // Both flags change only on success, so an attempt the SMM core turned down can be repeated.
  if (!EFI_ERROR(status)) installed_ = installed_late_ = true;
  return status;
}

size_t DebugProvider::Count(Slot slot) const {
  return size_t(std::count_if(calls_.begin(), calls_.end(), [slot](const Call &c) { return c.slot == slot; }));
}

std::vector<std::string> DebugProvider::Messages() const {
  std::vector<std::string> out;
  for (const auto &c : calls_)
    if (c.slot == Slot::WriteMessage) out.push_back(c.message);
  return out;
}

void DebugProvider::Report(std::ostream &out) const {
  if (!installed_) {
    out << "Debug message provider: not installed\n";
    return;
  }
  out << "Debug message provider: " << (installed_late_ ? "installed after start-up" : "installed before start-up")
      << (null_interface_ ? " with a NULL interface"
          : null_slots_   ? " with NULL slots"
                          : "")
      << ", level mask " << Hex(level_mask_, 8) << "\n";
  out << "  GetLevelMask calls: " << Count(Slot::GetLevelMask) << ", WriteMessage calls: " << Count(Slot::WriteMessage)
      << ", ReportCheckpoint calls: " << Count(Slot::ReportCheckpoint) << "\n";
  for (const auto &c : calls_) {
    if (c.slot == Slot::WriteMessage)
      out << "  message (" << c.length << "): " << EscapeText(c.message) << "\n";
    else if (c.slot == Slot::ReportCheckpoint)
      out << "  checkpoint " << Hex(c.code, 2) << " value " << Hex(c.value) << "\n";
  }
}

// Joins the calls in order: a mask query for index 0 followed by the two-byte message OK gives
// GetLevelMask 0; WriteMessage "OK" 2. A checkpoint's value is left out because, as a code
// address, it would differ between the host build and the image.
void DebugProvider::Observe(std::map<std::string, std::string> &out) const {
  std::string calls;
  for (const auto &c : calls_) {
    if (!calls.empty()) calls += "; ";
    calls += SlotName(c.slot);
    if (c.slot == Slot::WriteMessage)
      calls += " \"" + EscapeText(c.message) + "\" " + std::to_string(c.length);
    else if (c.slot == Slot::GetLevelMask)
      calls += " " + std::to_string(c.index);
    else
      calls += " " + Hex(c.code, 2);
  }
  out["provider.installed"] = installed_ ? (installed_late_ ? "late" : "before start-up") : "no";
  out["provider.calls"] = calls;
}

std::unique_ptr<BoardPart> MakeDebugProvider(Platform &platform, const Scenario &scenario) {
  return std::make_unique<DebugProvider>(platform, scenario);
}

}  // namespace vantrel::sim
