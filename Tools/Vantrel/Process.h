// Child processes of the front end: QEMU and gdb, started with an argument vector (no
// shell), waited for with a time limit.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vantrel::cli {

class Child {
 public:
  // Starts argv[0] (looked up in PATH) with its output to `output_file`, or inheriting
  // the front end's terminal when it is empty. A child with its output in a file gets a
  // process group of its own, so that Ctrl-C at the terminal reaches gdb, not QEMU.
  // Throws std::runtime_error when it cannot start.
  Child(const std::vector<std::string> &argv, const std::string &output_file);
  ~Child();  // ends a child still running
  Child(const Child &) = delete;

  // The exit status (128 + signal when a signal ended it), or -1 when it was still
  // running after `seconds` and was ended (seconds < 0: no limit).
  int Wait(double seconds);
  bool Running();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// argv as one shell-quoted line, for messages and --gdb's hint.
std::string ShellLine(const std::vector<std::string> &argv);

}  // namespace vantrel::cli
