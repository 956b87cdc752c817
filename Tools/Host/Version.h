// The version every tool reports with --version.
#pragma once

#include <string>

namespace vantrel::host {

// The project's version; the module's firmware file carries it in its version section.
inline constexpr const char *kProjectVersion = "1.0";
// "vantrel 1.0 (git 0d6066f2b1c4)": the project's version and the commit the tool was
// built from ("+changes" when the checkout had uncommitted changes, "git unknown"
// outside a checkout).
std::string VersionText(const std::string &tool);

}  // namespace vantrel::host
