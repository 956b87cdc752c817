#include "Host/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantrel::host {

namespace {

const char *KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISCHR(mode)) return "not a regular file (a character device)";
  if (S_ISBLK(mode)) return "not a regular file (a block device)";
  if (S_ISFIFO(mode)) return "not a regular file (a pipe)";
  if (S_ISSOCK(mode)) return "not a regular file (a socket)";
  return "not a regular file";
}

// Closes the descriptor however the read ends.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

std::vector<uint8_t> ReadInputFile(const std::string &path, uint64_t max_size, const std::string &what) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the type is checked on the
  // open descriptor, so what is read is what was checked.
  Fd file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) throw InputError(path + ": cannot open " + what + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(file.fd, &st) != 0) throw InputError(path + ": cannot examine " + what + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw InputError(path + ": " + KindOf(st.st_mode) + ", expected " + what);
  if (uint64_t(st.st_size) > max_size)
    throw InputError(path + ": " + std::to_string(st.st_size) + " bytes, larger than " + what + " can be (at most " +
                     std::to_string(max_size) + ")");
  // One byte more than the size read so a file that grows meanwhile is noticed.
  std::vector<uint8_t> bytes(size_t(st.st_size) + 1);
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(file.fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw InputError(path + ": cannot read " + what + ": " + std::strerror(errno));
    if (n == 0) break;
    got += size_t(n);
  }
  if (got > uint64_t(st.st_size)) throw InputError(path + ": changed while it was read");
  bytes.resize(got);
  return bytes;
}

}  // namespace vantrel::host
