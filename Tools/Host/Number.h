// The one reader of numbers a user writes (options, board files): decimal or 0x-hex, no
// sign, no suffix. A leading zero would read as octal to some tools and as decimal to
// others, so a decimal number starting with 0 is refused rather than guessed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::host {

// The value, or nullopt with the reason in `why` ("'0777' is not a number: ...").
std::optional<uint64_t> ParseNumber(const std::string &text, std::string &why);
// The value within [min, max]; otherwise throws UsageError "WHAT: reason".
uint64_t ParseNumber(const std::string &text, uint64_t max, const std::string &what, uint64_t min = 0);

}  // namespace vantrel::host
