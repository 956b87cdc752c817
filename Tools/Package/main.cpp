// vantrel-package: wraps the module image in its firmware file and a firmware volume, and
// checks such files.
#include "Depex.h"
#include "Ffs.h"
#include "Loadable.h"
#include "PackageModule.h"

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "BoardFile.h"
#include "Host/InputFile.h"
#include "Host/OutputFile.h"
#include "Host/PeImage.h"
#include "Host/Tool.h"

using namespace vantrel;
using namespace vantrel::package;

namespace {

// Inputs are regular files no larger than the formats allow: an image fits a 24-bit
// section size; a volume kMaxVolumeFileSize.
bool IsVolume(const std::string &path, const Bytes &data) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (ext == ".fv") return true;
  if (ext == ".ffs") return false;
  return data.size() >= 0x2C && Read32(&data[0x28]) == kFvSignature;
}

int Check(const std::string &path) {
  Bytes data = host::ReadInputFile(path, kMaxVolumeFileSize, "a firmware file or volume");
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
  return host::kExitSuccess;
}

// The image to package: a regular file the SMM core would load, with at most one whole
// board record; what --check would refuse is not packaged.
Bytes ReadImage(const std::string &image) {
  Bytes bytes = host::ReadInputFile(image, host::PeImage::kMaxFileSize, "a driver image");
  host::PeImage::Parse(bytes, image);
  try {
    vantrel::board::FindRecord(bytes, image);
  } catch (const vantrel::board::BoardError &e) {
    throw host::UsageError(e.what());
  }
  return bytes;
}

// The version section's contents: --version TEXT and --build N when given (checked as
// the board file's VersionString and BuildNumber are), else what the image's board
// record holds, else the module's own.
struct VersionChoice {
  std::string version = kModuleVersion;
  std::uint16_t build = kModuleBuildNumber;
};
VersionChoice ChooseVersion(const Bytes &image, const std::string &image_path,
                            const std::optional<std::string> &version, const std::optional<std::string> &build) {
  VersionChoice choice;
  if (const auto found = vantrel::board::FindRecord(image, image_path)) {  // ReadImage checked it
    choice.version = found->board.Text("VersionString");
    choice.build = std::uint16_t(found->board.Get("BuildNumber"));
  }
  auto given = [](const char *option, const char *key, const std::string &text) {
    std::string why;
    const auto value = vantrel::board::ParseValue(*vantrel::board::FindSetting(key), text, why);
    if (!value) throw host::UsageError(std::string(option) + ": " + why);
    return *value;
  };
  if (version) choice.version = given("--version", "VersionString", *version).text;
  if (build) choice.build = std::uint16_t(given("--build", "BuildNumber", *build).value);
  return choice;
}

int Package(const std::string &image, const std::string &ffs, const std::string &fv, const std::string &depex_words,
            const std::optional<std::string> &version, const std::optional<std::string> &build) {
  FileContents contents;
  contents.name = kModuleFileGuid;
  contents.type = kFileTypeSmm;
  try {
    contents.depex = EncodeDepex(ParseDepexWords(depex_words));
  } catch (const FormatError &e) {  // the expression given is refused
    throw host::UsageError(std::string("--depex: ") + e.what());
  }
  contents.image = ReadImage(image);
  contents.user_interface_name = kModuleName;
  const VersionChoice chosen = ChooseVersion(contents.image, image, version, build);
  contents.build_number = chosen.build;
  contents.version = chosen.version;
  Bytes file = BuildFile(contents);
  Bytes volume = BuildVolume(file);
  // What is written must read back; a failure here is a fault of this tool.
  ReadFile(file.data(), file.size());
  ReadVolume(volume);

  if (!ffs.empty()) {
    host::WriteFileAtomically(ffs, file);
    std::cout << "wrote " << ffs << ": file " << kModuleFileGuid.ToString() << ", " << file.size() << " bytes\n";
  }
  if (!fv.empty()) {
    host::WriteFileAtomically(fv, volume);
    std::cout << "wrote " << fv << ": volume of " << volume.size() << " bytes holding file "
              << kModuleFileGuid.ToString() << "\n";
  }
  return host::kExitSuccess;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app(
      "Wraps the module image in its SMM firmware file and a firmware volume, and checks such files.\n"
      "file GUID: " +
          kModuleFileGuid.ToString(),
      "vantrel-package");
  host::PrepareApp(app);
  app.footer(host::kExitStatusHelp);
  std::string image, ffs, fv, check, depex_words = kModuleDepex;
  bool print_guid = false;
  std::vector<std::string> version;  // empty text: show the tool's version; else the section's string
  std::string build;
  app.add_option("--image", image, "the module's PE32+ image")->option_text("FILE");
  app.add_option("--ffs", ffs, "write the SMM firmware file (depex, PE32, user interface, version sections)")
      ->option_text("FILE");
  app.add_option("--fv", fv, "write a firmware volume holding that file (FFS2, erase polarity 1, 4 KiB blocks)")
      ->option_text("FILE");
  app.add_option("--depex", depex_words,
                 std::string("dependency expression in opcode words (default \"") + kModuleDepex +
                     "\"),\ne.g. \"PUSH <guid> PUSH <guid> AND END\"")
      ->option_text("WORDS");
  app.add_option("--check", check, "verify a .ffs or .fv file and list its contents")->option_text("FILE");
  app.add_flag("--guid", print_guid, "print the module's file GUID");
  app.add_option("--version", version,
                 "alone: show the version (and, with --image, the board the image was built for);\n"
                 "with TEXT: the version section's string (default: the image's board record's\n"
                 "VersionString, else \"" +
                     std::string(kModuleVersion) + "\"): letters, digits, spaces, '.', '-', '_' and '+'")
      ->option_text("[TEXT]")
      ->expected(0, 1);
  app.add_option("--build", build,
                 "the version section's build number, 0..65535 (default: the record's BuildNumber, else " +
                     std::to_string(kModuleBuildNumber) + ")")
      ->option_text("N");

  return host::RunTool(app, argc, argv, [&]() -> int {
    for (const auto &[name, value] : {std::pair<const char *, const std::string &>{"--image", image},
                                      {"--ffs", ffs},
                                      {"--fv", fv},
                                      {"--check", check}})
      if (app.count(name) && value.empty()) throw host::UsageError(std::string(name) + ": an empty path");
    // "--version" alone and "--version ''" read alike: the tool's version.
    if (app.count("--version") && (version.empty() || version.front().empty())) {
      std::cout << host::VersionText("vantrel-package") << "\n";
      if (!image.empty()) {
        const auto record = vantrel::board::FindRecord(ReadImage(image), image);
        std::cout << image << ": built for board " << (record ? record->board.name : "default") << "\n";
      }
      return host::kExitSuccess;
    }
    if (print_guid) {
      std::cout << kModuleFileGuid.ToString() << "\n";
      return host::kExitSuccess;
    }
    try {
      if (!check.empty()) {
        if (!image.empty() || !ffs.empty() || !fv.empty())
          throw host::UsageError("--check does not combine with --image, --ffs or --fv");
        return Check(check);
      }
      if (image.empty() || (ffs.empty() && fv.empty()))
        throw host::UsageError("need --image and at least one of --ffs, --fv (or --check FILE)");
      return Package(image, ffs, fv, depex_words,
                     version.empty() ? std::nullopt : std::optional<std::string>(version.front()),
                     app.count("--build") ? std::optional<std::string>(build) : std::nullopt);
    } catch (const FormatError &e) {  // the file checked or built is wrong
      std::cerr << "vantrel-package: " << (check.empty() ? "" : check + ": ") << e.what() << "\n";
      return host::kExitRefused;
    } catch (const host::PeError &e) {  // the image given is not a loadable driver
      throw host::UsageError(e.what());
    } catch (const host::InputError &e) {  // an input given cannot be used
      throw host::UsageError(e.what());
    }
  });
}
