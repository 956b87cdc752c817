// vantrel-board: checks a board file and writes the BoardSettings.h the module is built with.
#include <filesystem>
#include <iostream>
#include <string>

#include "BoardFile.h"
#include "Host/OutputFile.h"
#include "Host/Tool.h"

using namespace vantrel::board;

int main(int argc, char **argv) {
  CLI::App app("Checks a board file and writes the BoardSettings.h the module is built with.", "vantrel-board");
  vantrel::host::PrepareApp(app);
  app.footer(vantrel::host::kExitStatusHelp);
  std::string board_path, header, check;
  bool version = false;
  app.add_option("--board", board_path, "the board file to check (with --header)")->option_text("FILE");
  app.add_option("--header", header, "write the settings header here, only when it changes")->option_text("OUT");
  app.add_option("--check", check, "check FILE and list its settings")->option_text("FILE");
  app.add_flag("--version", version, "show the version and exit");
  return vantrel::host::RunTool(app, argc, argv, [&]() -> int {
    // Answered before the option checks below, so --version works without a board file or an
    // output path.
    if (version) {
      std::cout << vantrel::host::VersionText("vantrel-board") << "\n";
      return vantrel::host::kExitSuccess;
    }
    // An option left out and one given as an empty string both leave its variable empty. Only the
    // count tells them apart, so `--check ""` is refused here rather than taken as not given.
    for (const char *name : {"--board", "--header", "--check"})
      if (app.count(name) && app[name]->as<std::string>().empty())
        throw vantrel::host::UsageError(std::string(name) + ": an empty path");
    // With --board alone, both sides of the comparison are true and the run is refused; with
    // --board and --header they are true and false, and it goes on.
    if (check.empty() == (board_path.empty() || header.empty()) || (!check.empty() && !board_path.empty()))
      throw vantrel::host::UsageError("give --board FILE --header OUT, or --check FILE");
    try {
      if (!check.empty()) {
        const Board board = ReadBoardFile(check);
        std::cout << check << ": board " << board.name << (board.IsReference() ? " (the reference settings)" : "")
                  << "\n"
                  << board.Lines() << check << ": OK\n";
        return vantrel::host::kExitSuccess;
      }
      // The board is read and the header text built before the write is called, so a board file
      // with problems throws first and leaves the existing header as it was.
      vantrel::host::WriteFileIfChanged(
          header, GenerateHeader(ReadBoardFile(board_path), std::filesystem::absolute(board_path).string()));
      return vantrel::host::kExitSuccess;
    } catch (const BoardError &e) {
      // Printed one by one, not through what(), so that each problem's line carries the tool's
      // name.
      for (const auto &p : e.problems()) std::cerr << "vantrel-board: " << p << "\n";
      return vantrel::host::kExitRefused;
    }
  });
}
