// vantrel-package: wraps the module image in its firmware file and a firmware volume, and
// checks such files.
#include "Depex.h"
#include "Ffs.h"
#include "PackageModule.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

using namespace package;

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

Bytes ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes through a temporary name so that a failed run leaves no partial output.
void WriteAll(const std::string &path, const Bytes &data) {
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + temp);
  }
  std::filesystem::rename(temp, path);
}

bool IsVolume(const std::string &path, const Bytes &data) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (ext == ".fv") return true;
  if (ext == ".ffs") return false;
  return data.size() >= 0x2C && Read32(&data[0x28]) == kFvSignature;
}

int Check(const std::string &path) {
  Bytes data = ReadAll(path);
  if (IsVolume(path, data)) {
    VolumeInfo v = ReadVolume(data);
    std::cout << path << ": " << Describe(v);
  } else {
    std::cout << path << ": " << Describe(ReadLoneFile(data, path));
  }
  std::cout << path << ": OK\n";
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string image, ffs, fv, check, depexWords = kModuleDepex;
  bool printGuid = false;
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
      value(depexWords);
    } else if (arg == "--check") {
      value(check);
    } else if (arg == "--guid") {
      printGuid = true;
    } else {
      std::cerr << "vantrel-package: unknown option '" << arg << "'\n";
      Usage(std::cerr);
      return 2;
    }
  }

  try {
    if (printGuid) {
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
    contents.depex = EncodeDepex(ParseDepexWords(depexWords));
    contents.image = ReadAll(image);
    contents.userInterfaceName = kModuleName;
    contents.buildNumber = kModuleBuildNumber;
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
  } catch (const FormatError &e) {
    std::cerr << "vantrel-package: " << (check.empty() ? "" : check + ": ") << e.what() << "\n";
    return 1;
  } catch (const std::exception &e) {
    std::cerr << "vantrel-package: " << e.what() << "\n";
    return 1;
  }
}
