// vantrel-package: wraps the module image in its firmware file and a firmware volume, and
// checks such files.
#include "Depex.h"
#include "Ffs.h"
#include "Loadable.h"
#include "PackageModule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "InputFile.h"
#include "PeImage.h"

using namespace vantrel::package;

namespace {

void Usage(std::ostream &out) {
  out << "usage: vantrel-package --image FILE [--ffs FILE] [--fv FILE] [--depex WORDS]\n"
         "       vantrel-package --check FILE\n"
         "       vantrel-package --guid | --help\n"
         "\n"
         "  --image FILE   the module's PE32+ image\n"
         "  --ffs FILE     write the SMM firmware file (depex, PE32, user interface, version sections)\n"
         "  --fv FILE      write a firmware volume holding that file (FFS2, erase polarity 1, 4 KiB blocks)\n"
         "  --depex WORDS  dependency expression in opcode words (default \""
      << kModuleDepex
      << "\"),\n"
         "                 e.g. \"PUSH <guid> PUSH <guid> AND END\"\n"
         "  --check FILE   verify a .ffs or .fv file and list its contents\n"
         "  --guid         print the module's file GUID\n"
         "\n"
         "file GUID: "
      << kModuleFileGuid.ToString() << "\n";
}

// Inputs are regular files no larger than the formats allow: an image fits a 24-bit
// section size; a volume kMaxVolumeFileSize.
// Thrown when output cannot be written: the run could not complete.
struct WriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void WriteFd(int fd, const std::string &path, const Bytes &data) {
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw WriteError("cannot write " + path + ": " + std::strerror(n < 0 ? errno : ENOSPC));
    done += static_cast<std::size_t>(n);
  }
}

// A regular file (or a name not taken yet) is replaced at once: the data goes to a new
// file beside it that is renamed over it, so a failed run leaves the old file whole.
// A symbolic link is followed and what it points to written so, the link staying as it
// is. Anything else that is not a directory (a device, a pipe) is written in place.
void WriteAll(const std::string &path, const Bytes &data) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target = path;
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    target = fs::weakly_canonical(target, ec);
    if (ec) throw WriteError("cannot follow the link " + path + ": " + ec.message());
  }
  const fs::file_status st = fs::status(target, ec);
  if (fs::is_directory(st)) throw WriteError("cannot write " + path + ": is a directory");
  if (fs::exists(st) && !fs::is_regular_file(st)) {
    const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw WriteError("cannot open " + path + ": " + std::strerror(errno));
    try {
      WriteFd(fd, path, data);
    } catch (...) {
      close(fd);
      throw;
    }
    if (close(fd) != 0) throw WriteError("cannot write " + path + ": " + std::strerror(errno));
    return;
  }
  std::string temp = target.string() + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) throw WriteError("cannot create a file beside " + path + ": " + std::strerror(errno));
  try {
    WriteFd(fd, path, data);
    if (fsync(fd) != 0 || close(fd) != 0) throw WriteError("cannot write " + path + ": " + std::strerror(errno));
    // mkstemp makes the file private; the output gets the usual mode.
    const mode_t mask = umask(0);
    umask(mask);
    chmod(temp.c_str(), 0666 & ~mask);
    fs::rename(temp, target, ec);
    if (ec) throw WriteError("cannot write " + path + ": " + ec.message());
  } catch (...) {
    unlink(temp.c_str());
    throw;
  }
}

bool IsVolume(const std::string &path, const Bytes &data) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (ext == ".fv") return true;
  if (ext == ".ffs") return false;
  return data.size() >= 0x2C && Read32(&data[0x28]) == kFvSignature;
}

int Check(const std::string &path) {
  Bytes data = vantrel::runner::ReadInputFile(path, kMaxVolumeFileSize, "a firmware file or volume");
  if (IsVolume(path, data)) {
    VolumeInfo v = ReadVolume(data);
    CheckLoadable(v);
    std::cout << path << ": " << Describe(v);
  } else {
    FileInfo f = ReadLoneFile(data, path);
    CheckLoadable(f);
    std::cout << path << ": " << Describe(f);
  }
  std::cout << path << ": OK\n";
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string image, ffs, fv, check, depex_words = kModuleDepex;
  bool print_guid = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string &into) {
      if (i + 1 >= argc) {
        std::cerr << "vantrel-package: " << arg << " needs a value\n";
        std::exit(2);
      }
      into = argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      Usage(std::cout);
      return 0;
    } else if (arg == "--image") {
      value(image);
    } else if (arg == "--ffs") {
      value(ffs);
    } else if (arg == "--fv") {
      value(fv);
    } else if (arg == "--depex") {
      value(depex_words);
    } else if (arg == "--check") {
      value(check);
    } else if (arg == "--guid") {
      print_guid = true;
    } else {
      std::cerr << "vantrel-package: unknown option '" << arg << "'\n";
      Usage(std::cerr);
      return 2;
    }
  }

  try {
    if (print_guid) {
      std::cout << kModuleFileGuid.ToString() << "\n";
      return 0;
    }
    if (!check.empty()) {
      if (!image.empty() || !ffs.empty() || !fv.empty()) {
        std::cerr << "vantrel-package: --check does not combine with --image, --ffs or --fv\n";
        return 2;
      }
      return Check(check);
    }
    if (image.empty() || (ffs.empty() && fv.empty())) {
      std::cerr << "vantrel-package: need --image and at least one of --ffs, --fv (or --check FILE)\n";
      Usage(std::cerr);
      return 2;
    }

    FileContents contents;
    contents.name = kModuleFileGuid;
    contents.type = kFileTypeSmm;
    try {
      contents.depex = EncodeDepex(ParseDepexWords(depex_words));
    } catch (const FormatError &e) {  // the expression given is refused
      std::cerr << "vantrel-package: --depex: " << e.what() << "\n";
      return 2;
    }
    contents.image = vantrel::runner::ReadInputFile(image, vantrel::runner::PeImage::kMaxFileSize, "a driver image");
    vantrel::runner::PeImage::Parse(contents.image, image);  // what --check would refuse is not packaged
    contents.user_interface_name = kModuleName;
    contents.build_number = kModuleBuildNumber;
    contents.version = kModuleVersion;
    Bytes file = BuildFile(contents);
    Bytes volume = BuildVolume(file);
    // What is written must read back; a failure here is a fault of this tool.
    ReadFile(file.data(), file.size());
    ReadVolume(volume);

    if (!ffs.empty()) {
      WriteAll(ffs, file);
      std::cout << "wrote " << ffs << ": file " << kModuleFileGuid.ToString() << ", " << file.size() << " bytes\n";
    }
    if (!fv.empty()) {
      WriteAll(fv, volume);
      std::cout << "wrote " << fv << ": volume of " << volume.size() << " bytes holding file "
                << kModuleFileGuid.ToString() << "\n";
    }
    return 0;
  } catch (const FormatError &e) {  // the file checked or built is wrong
    std::cerr << "vantrel-package: " << (check.empty() ? "" : check + ": ") << e.what() << "\n";
    return 1;
  } catch (const vantrel::runner::PeError &e) {  // the image given is not a loadable driver
    std::cerr << "vantrel-package: " << e.what() << "\n";
    return 2;
  } catch (const vantrel::runner::InputError &e) {  // an input given cannot be used
    std::cerr << "vantrel-package: " << e.what() << "\n";
    return 2;
  } catch (const std::exception &e) {  // output not written, or a fault of this tool
    std::cerr << "vantrel-package: " << e.what() << "\n";
    return 3;
  }
}
