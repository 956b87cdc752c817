/*
 * Joins tool name, project version and build commit into one line.
 */
#include "Host/Version.h"

#include "HostGitCommit.h"

namespace vantrel::host {

std::string VersionText(const std::string &tool) { return tool + " " + kProjectVersion + " (git " + kGitCommit + ")"; }

}  // namespace vantrel::host
