// `vantrel boot --json`: the report as one JSON document (nlohmann's ordered_json, so the
// keys stand in the order they are written): a completed run's report, or a stopped
// run's (where it stopped, what the UARTs received up to there), each with the trace as
// typed entries when --trace is given. A figure that does not apply is null.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "Report.h"

namespace vantrel::cli {

using Json = nlohmann::ordered_json;

// Bytes as a JSON string: each byte one character (U+0000..U+00FF), as the UARTs carry them.
Json JsonBytes(const std::string &bytes);

Json ReportJson(const RunReport &report);
// A run that faulted or hung.
Json StoppedRunJson(runner::Session &session, const runner::RunError &error, uint64_t origin_ps);
// The trace from entry `from` on, the groups `choice` keeps: one object per entry with
// its fields (kind, part, register, service...), its time and its text.
Json TraceJson(const std::vector<sim::TraceEntry> &trace, size_t from, uint64_t origin_ps, const TraceChoice &choice);

// The document, indented by two, and a line end.
void PrintJson(const Json &document, std::ostream &out);

}  // namespace vantrel::cli
