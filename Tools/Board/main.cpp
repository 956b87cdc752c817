// vantrel-board: checks a board file and writes the BoardSettings.h the module is built with.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "BoardFile.h"

using namespace vantrel::board;

namespace {

void Usage(std::ostream &out) {
  out << "usage: vantrel-board --board FILE --header OUT   check FILE, write OUT (only when it changes)\n"
         "       vantrel-board --check FILE                check FILE and list its settings\n";
}

// Leaves an unchanged header alone, so that nothing built from it is rebuilt.
void WriteIfChanged(const std::string &path, const std::string &text) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in && std::string(std::istreambuf_iterator<char>(in), {}) == text) return;
  }
  std::filesystem::path target(path);
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + temp);
  }
  std::filesystem::rename(temp, path);
}

}  // namespace

int main(int argc, char **argv) {
  std::string board_path, header, check;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string *into = arg == "--board"    ? &board_path
                        : arg == "--header" ? &header
                        : arg == "--check"  ? &check
                                            : nullptr;
    if (arg == "--help" || arg == "-h") {
      Usage(std::cout);
      return 0;
    }
    if (!into || i + 1 >= argc) {
      std::cerr << "vantrel-board: " << (into ? arg + " needs a value" : "unknown option '" + arg + "'") << "\n";
      Usage(std::cerr);
      return 2;
    }
    *into = argv[++i];
  }
  if (check.empty() == (board_path.empty() || header.empty()) || (!check.empty() && !board_path.empty())) {
    Usage(std::cerr);
    return 2;
  }
  try {
    if (!check.empty()) {
      const Board board = ReadBoardFile(check);
      std::cout << check << ": board " << board.name << (board.IsReference() ? " (the reference settings)" : "") << "\n"
                << board.Lines() << check << ": OK\n";
      return 0;
    }
    WriteIfChanged(header, GenerateHeader(ReadBoardFile(board_path), std::filesystem::absolute(board_path).string()));
    return 0;
  } catch (const BoardError &e) {
    for (const auto &p : e.problems()) std::cerr << "vantrel-board: " << p << "\n";
    return 1;
  } catch (const std::exception &e) {
    std::cerr << "vantrel-board: " << e.what() << "\n";
    return 1;
  }
}
