/*
 * Starts a program with posix_spawnp, polls it with waitpid and turns its end into one status
 * number. The constructor settles signals, process group and output before the spawn. Running()
 * reaps the child and stores the result in status_, and Wait() and the destructor build on it.
 * status_ stays -1 until the child has been reaped, and from then on pid_ is not waited for again.
 * ShellLine() stands apart and formats an argument vector for display.
 */
#include "Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace vantrel::cli {

Child::Child(const std::vector<std::string> &argv, const std::string &output_file) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // An ignored SIGINT stays ignored across exec, and RunQemu ignores it while it starts gdb, so
  // the child gets the default action back here.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  posix_spawnattr_setsigdefault(&attributes, &interrupt);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (!output_file.empty()) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Has to follow the open of descriptor 1: the actions run in order, and stderr copies whatever
    // stdout is at that point.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawnattr_setflags(&attributes, flags);
  const int err = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (err != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(err));
  }
}

Child::~Child() {
  if (Running()) {
    kill(pid_, SIGKILL);
    Wait(-1);
  }
}

bool Child::Running() {
  // waitpid can collect a child once. Without the check of status_, a later call would fail and
  // replace the real status with 127.
  if (pid_ < 0 || status_ >= 0) return false;
  int raw = 0;
  const pid_t r = waitpid(pid_, &raw, WNOHANG);
  if (r == 0) return true;
  // Exit code 3 gives 3, an end by SIGKILL (9) gives 128 + 9 = 137, and a failed waitpid gives
  // 127.
  status_ = r < 0 ? 127 : WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return false;
}

int Child::Wait(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (Running()) {
    if (seconds >= 0 && std::chrono::steady_clock::now() >= end) {
      kill(pid_, SIGKILL);
      int raw = 0;
      waitpid(pid_, &raw, 0);
      // The caller gets -1 for the timeout, but the stored 137 tells the destructor that the child
      // is already reaped.
      status_ = 128 + SIGKILL;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

std::string ShellLine(const std::vector<std::string> &argv) {
  std::string line;
  for (const auto &a : argv) {
    const bool plain = !a.empty() && a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                         "_-+=/.,:@%") == std::string::npos;
    std::string quoted = "'";
    // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote
    // and opens them again: it's becomes 'it'\''s'.
    for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += (line.empty() ? "" : " ") + (plain ? a : quoted + "'");
  }
  return line;
}

}  // namespace vantrel::cli
