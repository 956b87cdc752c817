// Text every host tool prints alike: hex numbers and GUIDs (from the firmware core's
// writers, so the tools and the QEMU harness agree), and bytes from a file made safe to
// show on a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Base.h"

namespace vantrel::host {

// "0x" and upper-case hex digits, at least `digits` of them: Hex(0x3F8, 4) is "0x03F8".
std::string Hex(uint64_t value, int digits = 1);
// Registry format, upper case: "3FA98BD4-D452-40FF-9320-DB4DE9CF6643".
std::string GuidText(const EFI_GUID &guid);
// `bytes` with every byte outside printable ASCII, and the backslash, written as \xHH,
// so that a name read from a file cannot move the cursor or clear the terminal.
std::string Printable(const std::string &bytes);

// The items of a list written "a,b,c" (an empty text is one empty item), as options
// take them.
std::vector<std::string> SplitList(const std::string &text, char separator = ',');

}  // namespace vantrel::host
