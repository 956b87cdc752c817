// Reading an input file the user named: only a regular file, only as large as such a
// file can be, so a directory, a device or a pipe is refused with a message saying
// so instead of being read as a stream (a device like /dev/zero never ends).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::host {

class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole file at `path`, refused unless it is a regular file of at most `max_size`
// bytes; `what` names the file's role in the message ("a driver image").
std::vector<uint8_t> ReadInputFile(const std::string &path, uint64_t max_size, const std::string &what);

}  // namespace vantrel::host
