// Writing an output file so that a failed run never leaves half of it: the data goes to
// a new private file beside the target, renamed over it once whole.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::host {

// Output that could not be written; what() says which file and the system's reason.
struct WriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Replaces `path` with `data` at once. A symbolic link is followed and what it points to
// replaced, the link staying as it is; a device or a pipe is written in place; a
// directory is refused. Throws WriteError.
void WriteFileAtomically(const std::string &path, const std::string &data);
void WriteFileAtomically(const std::string &path, const std::vector<uint8_t> &data);
// The same, but a file that already holds `data` is left alone (its time stamp too), so
// that nothing built from it is rebuilt. Creates missing parent directories.
void WriteFileIfChanged(const std::string &path, const std::string &data);

}  // namespace vantrel::host
