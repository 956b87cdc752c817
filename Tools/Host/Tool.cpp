/*
 * Sets up a tool's parser and turns the outcome of a run into a message and an exit status.
 * Parsing and the body have separate try blocks, and the body runs only after a clean parse.
 */
#include "Host/Tool.h"

#include <iostream>

#include "Host/InputFile.h"
#include "Host/Text.h"

namespace vantrel::host {

// Call this before adding options or subcommands, since CLI11 copies these settings into them as
// they are created.
void PrepareApp(CLI::App &app) {
  app.set_help_flag("-h,--help", "show this text and exit");
  app.allow_windows_style_options(false);
  app.get_formatter()->column_width(36);
  app.option_defaults()->always_capture_default(false);
}

int RunTool(CLI::App &app, int argc, char **argv, const std::function<int()> &body) {
  const std::string tool = app.get_name();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    // CallForHelp is itself a ParseError, so its handler has to come first.
    const std::string help = app.help();
    std::cout << help << (help.empty() || help.back() != '\n' ? "\n" : "");
    return kExitSuccess;
  } catch (const CLI::ParseError &e) {
    // The help to see is the one of the subcommand being parsed.
    std::string command = tool;
    // Follows the parsed subcommands down, so that an error in "vantrel symbol" points to "vantrel
    // symbol --help".
    for (const CLI::App *sub = &app; !sub->get_subcommands().empty();) {
      sub = sub->get_subcommands().front();
      command += " " + sub->get_name();
    }
    std::string what = e.what();
    if (dynamic_cast<const CLI::ExtrasError *>(&e)) {
      const std::vector<std::string> extras = app.remaining(true);
      const std::string first = extras.empty() ? "" : extras.front();
      // rfind with position 0 tests just the start of the argument.
      what = (first.rfind("-", 0) == 0 ? "unknown option '" : "unexpected argument '") + Printable(first) + "'";
    }
    std::cerr << tool << ": " << what << " (see " << command << " --help)\n";
    return kExitUsage;
  } catch (const UsageError &e) {
    std::cerr << tool << ": " << e.what() << "\n";
    return kExitUsage;
  }
  try {
    return body();
  } catch (const UsageError &e) {
    std::cerr << tool << ": " << e.what() << "\n";
    return kExitUsage;
  } catch (const InputError &e) {
    std::cerr << tool << ": " << e.what() << "\n";
    return kExitUsage;
  } catch (const std::exception &e) {
    std::cerr << tool << ": " << e.what() << "\n";
    return kExitIncomplete;
  }
}

}  // namespace vantrel::host
