// `vantrel inspect`: what a module image, firmware file or volume holds, checked as the
// SMM core and the packaging tool check it, with the board settings it was built with.
#include "Inspect.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "BoardFile.h"
#include "Ffs.h"
#include "Guids.h"
#include "Host/ExitStatus.h"
#include "Host/Text.h"
#include "Host/InputFile.h"
#include "Loadable.h"
#include "Host/PeImage.h"
#include "Platform.h"

namespace vantrel::cli {

using host::Printable;
using namespace vantrel::host;

namespace {

std::string Permissions(const PeSection &s) {
  return std::string((s.characteristics & PeSection::kRead) ? "r" : "-") + (s.writable() ? "w" : "-") +
         (s.executable() ? "x" : "-");
}

// The marker protocol's GUID as it lies in the image's data.
bool HoldsMarkerGuid(const std::vector<uint8_t> &bytes) {
  // EFI_GUID's fields lie in memory in the same little-endian order as in an x64 image, so its raw
  // bytes can be searched for at any offset, aligned or not.
  const EFI_GUID marker = XELOR_SMM4V0_READY_PROTOCOL_GUID;
  const auto *first = reinterpret_cast<const uint8_t *>(&marker);
  return std::search(bytes.begin(), bytes.end(), first, first + sizeof marker) != bytes.end();
}

// A record gives the board's settings. Without one, the marker GUID decides whether this is a
// Vantrel image to be shown with the reference settings or an unrelated one, for which printing
// settings would mislead.
void DescribeBoard(const PeImage &pe, const std::vector<uint8_t> &image, const std::string &name, std::ostream &out) {
  const auto found = board::FindRecord(image, name);
  if (!found && !HoldsMarkerGuid(image)) {
    out << "board settings: none (not a Vantrel image: it holds no marker protocol GUID)\n";
    return;
  }
  const board::Board b = found ? found->board : board::ReferenceBoard();
  if (found) {
    // Stays empty when the record lies in no section's raw data, such as in the headers.
    std::string where;
    for (const auto &section : pe.sections())
      if (found->offset >= section.raw_offset && found->offset - section.raw_offset < section.raw_size)
        where = " (section " + Printable(section.name) + ")";
    out << "board settings: board \"" << b.name << "\", from the board record at file offset "
        << sim::Hex(found->offset) << where << "\n";
  } else {
    out << "board settings: the reference settings (boards/default.conf); the image has no board record\n";
  }
  for (const auto &v : b.values) {
    std::string line = std::string(v.setting->key) + " = " + v.Shown();
    // Pads the text to 44 characters so the reference values line up: a 30-character line gets 14
    // spaces, and one already 44 or longer gets a single space.
    if (!v.IsReference())
      line += std::string(line.size() < 44 ? 44 - line.size() : 1, ' ') + "(reference " +
              (v.setting->kind == board::Kind::Text ? v.setting->reference_text
                                                    : board::FormatValue(*v.setting, v.setting->reference)) +
              ")";
    out << "  " << line << "\n";
  }
}

// PE facts and board settings of one image; throws PeError or BoardError when refused.
void DescribeImage(const std::vector<uint8_t> &bytes, const std::string &name, std::ostream &out) {
  // Parse throws before any of these facts are written, so an image it refuses gets none of them,
  // while a damaged board record shows up only after the PE facts are out.
  const PeImage pe = host::PeImage::Parse(bytes, name);
  out << "PE32+ image, " << bytes.size() << " bytes: machine " << sim::Hex(pe.machine(), 4)
      << (pe.machine() == FirmwareCore::PeFile::kMachineAmd64 ? " (x64)" : "") << ", subsystem " << pe.subsystem()
      << (pe.subsystem() == FirmwareCore::PeFile::kSubsystemBootServiceDriver ? " (EFI boot service driver)" : "")
      << ", entry point RVA " << sim::Hex(pe.entry_rva()) << ", SizeOfImage " << sim::Hex(pe.image_size())
      << ", preferred base " << sim::Hex(pe.preferred_base()) << "\n";
  out << "  DllCharacteristics " << sim::Hex(pe.dll_characteristics(), 4)
      << ((pe.dll_characteristics() & FirmwareCore::PeFile::kDllNxCompat) ? " (NX-compatible)" : "") << ", headers "
      << sim::Hex(pe.headers_size()) << " bytes, section alignment " << sim::Hex(pe.section_alignment()) << "\n";
  for (const auto &s : pe.sections()) {
    std::string head = "  section " + Printable(s.name);
    out << head << std::string(head.size() < 18 ? 18 - head.size() : 1, ' ') << "RVA " << sim::Hex(s.rva, 8) << ", "
        << sim::Hex(s.virtual_size, 6) << " bytes in memory, " << sim::Hex(s.raw_size, 6) << " in the file, "
        << Permissions(s) << "\n";
  }
  out << "  base relocations: " << pe.relocations().size() << " (64-bit)\n";
  DescribeBoard(pe, bytes, name, out);
}

bool EndsWith(const std::string &s, const std::string &tail) {
  // Case counts, so a name ending in .EFI does not match .efi and the contents decide. The size
  // test comes first because the subtraction would wrap.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// Settles the kind, prints a description and maps the outcome to an exit status. Output is written
// as it goes, so text can precede a refusal; the closing OK line appears only when nothing threw.
int Inspect(const std::string &path, std::ostream &out, std::ostream &err) {
  try {
    const package::Bytes data = ReadInputFile(path, package::kMaxVolumeFileSize, "an image, firmware file or volume");
    // A known extension wins over the contents: a .fv file that starts with MZ is still read as a
    // volume. Other names are judged by their leading bytes, and whatever is neither image nor
    // volume is taken as a single firmware file.
    const bool pe = EndsWith(path, ".efi") || (!EndsWith(path, ".ffs") && !EndsWith(path, ".fv") && data.size() >= 2 &&
                                               data[0] == 'M' && data[1] == 'Z');
    // The signature is 4 bytes at 0x28, so 0x2C bytes must be there before it is read.
    const bool volume = !pe && (EndsWith(path, ".fv") || (!EndsWith(path, ".ffs") && data.size() >= 0x2C &&
                                                          package::Read32(&data[0x28]) == package::kFvSignature));
    // Stays empty for a bare image, so the loop over PE32 sections below then does nothing.
    std::vector<package::FileInfo> files;
    if (pe) {
      out << path << ": module image\n";
      DescribeImage(data, path, out);
    } else if (volume) {
      const package::VolumeInfo v = package::ReadVolume(data);
      package::CheckLoadable(v);
      out << path << ": firmware " << package::Describe(v);
      files = v.files;
    } else {
      const package::FileInfo f = package::ReadLoneFile(data, path);
      package::CheckLoadable(f);
      out << path << ": firmware " << package::Describe(f);
      files = {f};
    }
    for (const auto &f : files)
      for (const auto &s : f.sections)
        if (s.type == package::kSectionPe32) {
          // The name passed on starts with path, which keeps the handler below from adding the
          // path a second time.
          out << "PE32 section of file " << f.name.ToString() << ":\n";
          DescribeImage(s.body, path + ": file " + f.name.ToString(), out);
        }
    out << path << ": OK\n";
    return host::kExitSuccess;
  } catch (const InputError &e) {  // not a file to inspect: refused, nothing read
    // Flushed first so that the description so far comes before the error when both go to one
    // terminal.
    out.flush();
    err << "vantrel inspect: " << e.what() << "\n";
    return host::kExitUsage;
  } catch (const std::exception &e) {
    out.flush();
    // The image checks name the file themselves.
    std::string what = e.what();
    if (what.rfind(path, 0) != 0) what = path + ": refused: " + what;
    err << "vantrel inspect: " << what << "\n";
    return host::kExitRefused;
  }
}

}  // namespace vantrel::cli
