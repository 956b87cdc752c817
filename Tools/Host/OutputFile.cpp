/*
 * Writes output files whole or not at all where the target is a regular file. Both
 * WriteFileAtomically overloads pass their bytes to WriteAtomically, which settles links,
 * directories and devices first and then fills a temporary file that takes the target's name.
 * WriteFileIfChanged compares before it goes the same way.
 */
#include "Host/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "Host/InputFile.h"

namespace vantrel::host {

namespace {

void WriteFd(int fd, const std::string &path, const uint8_t *data, size_t size) {
  // write() may take fewer bytes than asked, so the loop goes on from where it stopped. errno
  // counts only for a negative result; a result of 0 is reported as a full disk.
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw WriteError("cannot write " + path + ": " + std::strerror(n < 0 ? errno : ENOSPC));
    done += size_t(n);
  }
}

void WriteAtomically(const std::string &path, const uint8_t *data, size_t size) {
  namespace fs = std::filesystem;
  if (path.empty()) throw WriteError("cannot write a file without a name");
  std::error_code ec;
  fs::path target = path;
  // rename() would replace the link itself, so the target becomes what the link points to, which
  // need not exist yet.
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    target = fs::weakly_canonical(target, ec);
    if (ec) throw WriteError("cannot follow the link " + path + ": " + ec.message());
  }
  const fs::file_status st = fs::status(target, ec);
  if (fs::is_directory(st)) throw WriteError("cannot write " + path + ": is a directory");
  // Renaming over a device or pipe would put a regular file in its place.
  if (fs::exists(st) && !fs::is_regular_file(st)) {
    const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw WriteError("cannot write " + path + ": " + std::strerror(errno));
    try {
      WriteFd(fd, path, data, size);
    } catch (...) {
      close(fd);
      throw;
    }
    if (close(fd) != 0) throw WriteError("cannot write " + path + ": " + std::strerror(errno));
    return;
  }
  // The temporary file stands in the target's directory because rename() cannot cross file
  // systems.
  std::string temp = target.string() + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) throw WriteError("cannot write " + path + ": cannot create a file beside it: " + std::strerror(errno));
  try {
    WriteFd(fd, path, data, size);
    // The data must be on disk before the name points to it.
    if (fsync(fd) != 0 || close(fd) != 0) throw WriteError("cannot write " + path + ": " + std::strerror(errno));
    // mkstemp makes the file private; the output gets the usual mode.
    const mode_t mask = umask(0);
    // umask can be read only by setting it, so it is put back at once. A mask of 022 gives mode
    // 0644.
    umask(mask);
    chmod(temp.c_str(), 0666 & ~mask);
    if (rename(temp.c_str(), target.c_str()) != 0)
      throw WriteError("cannot write " + path + ": " + std::strerror(errno));
  } catch (...) {
    unlink(temp.c_str());
    throw;
  }
}

}  // namespace

void WriteFileAtomically(const std::string &path, const std::string &data) {
  WriteAtomically(path, reinterpret_cast<const uint8_t *>(data.data()), data.size());
}

void WriteFileAtomically(const std::string &path, const std::vector<uint8_t> &data) {
  WriteAtomically(path, data.data(), data.size());
}

void WriteFileIfChanged(const std::string &path, const std::string &data) {
  try {
    // The size limit spares reading a longer file, which differs anyway.
    const std::vector<uint8_t> old = ReadInputFile(path, data.size(), "the file written before");
    if (std::string(old.begin(), old.end()) == data) return;
  } catch (const InputError &) {
    // Missing, of another size or not a regular file: written anew.
  }
  const std::filesystem::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) throw WriteError("cannot write " + path + ": " + ec.message());
  WriteFileAtomically(path, data);
}

}  // namespace vantrel::host
