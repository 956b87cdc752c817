// The frame every command-line tool runs in: its parser (CLI11) set up alike, and what
// a run throws turned into a message and a status of the one table (ExitStatus.h).
#pragma once

#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "Host/ExitStatus.h"
#include "Host/Version.h"

namespace vantrel::host {

// Sets up what each tool's parser shares: -h/--help and the help layout. CLI11 takes an
// option's value as "--opt value" and "--opt=value" alike.
void PrepareApp(CLI::App &app);

// Parses the command line into `app` and runs `body`: help answered with 0, a parse error, a UsageError or an
// InputError with its message and 2, anything else the body throws with its message and 3 (a tool catches what means 1
// itself). Messages start with "TOOL: ".
int RunTool(CLI::App &app, int argc, char **argv, const std::function<int()> &body);

}  // namespace vantrel::host
