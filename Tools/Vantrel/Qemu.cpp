/*
 * Runs a firmware image under QEMU and turns the files QEMU leaves behind into a printed report
 * and an exit status. RunQemu first checks the image, board, map and peeked symbols, so that a bad
 * request is refused before a process starts. It then builds the QEMU command line, runs it alone
 * or next to gdb, and reads back the debug console and the two UART files. The outcome rests on
 * two sources that must agree: QEMU's exit status and the text the harness wrote to the debug
 * console.
 */
#include "Qemu.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "Options.h"
#include "Host/PeImage.h"
#include "Host/SymbolMap.h"
#include "Host/Text.h"
#include "Process.h"
#include "Session.h"
#include "Uart16550.h"

namespace vantrel::cli {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSecondaryBase = 0x2F8;

// A file that is missing or cannot be opened reads as empty, so a UART or console that left no
// file is reported as 0 bytes.
std::vector<uint8_t> ReadBytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first report line that starts with `prefix`, without it; "" when there is none.
std::string Field(const std::string &report, const std::string &prefix) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return "";
}

// A directory of our own that goes away with the run.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the six X's in place, so the string has to be writable and holds the real
    // name afterwards.
    std::string pattern = (fs::temp_directory_path() / "vantrel-qemu-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory");
    path = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// QEMU takes "," as a separator in -initrd and in -chardev paths.
void NoComma(const std::string &path, const std::string &what) {
  if (path.find(',') != std::string::npos)
    throw UsageError(what + " " + path + ": QEMU's command line cannot take a path with a comma");
}

}  // namespace

int RunQemu(const QemuChoices &c, std::ostream &out, std::ostream &err) {
  const host::PeImage pe = host::PeImage::ReadFile(c.image);  // refused images: PeError, exit 2
  const board::Board board = runner::Session::ModuleBoard(c.image);
  const uint64_t primary = board.Get("PcdSerialRegisterBase");
  if (board.Get("PcdSerialRegisterStride") != 1)
    throw UsageError("the board's UART registers lie " + std::to_string(board.Get("PcdSerialRegisterStride")) +
                     " ports apart; QEMU's isa-serial decodes them one port apart only");
  const std::string map = host::SymbolMap::PathFor(c.image);
  const fs::path harness = VANTREL_QEMU_HARNESS;
  NoComma(c.image, "--image");
  NoComma(map, "the linker map");

  std::vector<std::string> options = c.harness_options;
  if (!c.peeks.empty()) {
    // Names are resolved here, on the host, and handed over as offsets from the image base: a
    // global at offset 0x4010 travels as peek=NAME@ followed by that offset in hex. The harness
    // thus needs no symbol lookup of its own.
    const host::SymbolMap symbols = host::SymbolMap::Read(map, pe.preferred_base(), pe.image_size());
    if (!symbols.error().empty()) throw UsageError("--peek: " + symbols.error());
    for (const auto &name : c.peeks) {
      const auto rva = symbols.Rva(name);
      if (!rva) throw UsageError("--peek: no symbol " + name + " in " + map);
      options.push_back("peek=" + name + "@" + host::Hex(*rva));
    }
  }
  std::string append;
  // The options travel as one string separated by spaces, so an option must not contain a space
  // itself.
  for (const auto &o : options) append += (append.empty() ? "" : " ") + o;

  // Declared before the Child objects below, so it is destroyed after them: QEMU has ended before
  // its directory is removed. It is made even with --keep, because the gdb socket lives here in
  // either case.
  TempDir temp;
  const fs::path files = c.keep.empty() ? temp.path : fs::path(c.keep);
  if (!c.keep.empty()) {
    NoComma(c.keep, "--keep");
    std::error_code ec;
    fs::create_directories(files, ec);
    if (!fs::is_directory(files)) throw UsageError("--keep: cannot make the directory " + c.keep);
  }
  // A kept directory may hold the output of an earlier run. Left in place, an old report ending in
  // "done" could be taken for this run's if QEMU ended before opening its files.
  for (const char *name : {"debug.txt", "primary.txt", "secondary.txt"}) fs::remove(files / name);
  if (!fs::is_regular_file(harness)) throw std::runtime_error("no harness " + harness.string() + " (make builds it)");

  const std::string base = host::Hex(primary), secondary = host::Hex(kSecondaryBase);
  // The map goes along as a second -initrd module when it exists. -no-reboot makes a guest reset
  // end QEMU instead of starting the run over. isa-debug-exit ends QEMU with twice the written
  // value plus one, so a harness write of 0 shows up as status 1 and a write of 16 as 33; the
  // statuses tested further down are odd for that reason.
  std::vector<std::string> qemu = {"qemu-system-x86_64", "-M", "q35,smm=on", "-smp", "1", "-m", "128M", "-nodefaults",
                                   "-display", "none", "-no-reboot", "-icount", "shift=3,align=off,sleep=off",
                                   "-kernel", harness.string(), "-append", append, "-initrd",
                                   c.image + (fs::exists(map) ? "," + map : ""), "-debugcon",
                                   "file:" + (files / "debug.txt").string(), "-chardev",
                                   "file,id=primary,path=" + (files / "primary.txt").string(), "-device",
                                   "isa-serial,chardev=primary,iobase=" + base + ",irq=4", "-chardev",
                                   "file,id=secondary,path=" + (files / "secondary.txt").string(), "-device",
                                   "isa-serial,chardev=secondary,iobase=" + secondary + ",irq=3", "-device",
                                   "isa-debug-exit,iobase=0xf4,iosize=0x04"};
  int status = 0;
  if (!c.gdb) {
    Child q(qemu, (files / "qemu.txt").string());
    status = q.Wait(c.timeout);
  } else {
    const std::string debug_image = fs::path(c.image).replace_extension(".debug.efi").string();
    if (!fs::is_regular_file(debug_image))
      throw UsageError("--gdb: no debug image " + debug_image + " beside the image (make firmware writes it)");
    const fs::path socket = temp.path / "gdb.sock";
    // -S holds the processor before its first instruction, and wait=off lets QEMU set itself up
    // without a debugger being connected yet.
    qemu.insert(qemu.end(), {"-S", "-gdb", "unix:" + socket.string() + ",server=on,wait=off"});
    Child q(qemu, (files / "qemu.txt").string());
    // Waits for the socket to appear, for at most 500 x 10 ms = 5 s, and stops early when QEMU has
    // already ended.
    for (int i = 0; i < 500 && !fs::exists(socket) && q.Running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const fs::path session = files / "session.gdb";
    // The stream is a temporary that closes at the end of this statement, so the script is
    // completely written before gdb reads it.
    std::ofstream(session) << "source " << VANTREL_SOURCE_DIR << "/Tools/Qemu/vantrel.gdb\n"
                           << "directory " << VANTREL_SOURCE_DIR << "\n"
                           << "vantrel-start " << socket.string() << " "
                           << (harness.parent_path() / "harness-smram64.elf").string() << " " << debug_image << "\n";
    std::vector<std::string> gdb = {"gdb", "-q", "-x", session.string()};
    gdb.insert(gdb.end(), c.gdb_arguments.begin(), c.gdb_arguments.end());
    err << "vantrel: QEMU is paused with its gdbstub on " << socket.string() << "; running " << ShellLine(gdb)
        << "\n";
    // The front end must outlive a Ctrl-C meant for gdb, or QEMU would not be collected and the
    // report not printed. gdb itself still reacts, since Child resets SIGINT to its default
    // action. The previous action comes back once gdb has ended.
    struct sigaction ignore = {}, before = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &before);  // Ctrl-C is gdb's
    {
      Child g(gdb, "");
      g.Wait(-1);
    }
    sigaction(SIGINT, &before, nullptr);
    // The time limit starts here, after gdb has gone, so a long debugging session does not use it
    // up.
    status = q.Wait(c.timeout);
  }

  const std::vector<uint8_t> report_bytes = ReadBytes(files / "debug.txt");
  const std::string report(report_bytes.begin(), report_bytes.end());
  out << "Vantrel on QEMU's q35 machine, in System Management Mode (" << c.image << ")\n";
  out << "board: " << board.name << " (primary UART " << host::Hex(primary, 3) << ", ACPI I/O base "
      << host::Hex(board.Get("PcdAcpiIoPortBaseAddress"), 4) << ", PCI Express window "
      << host::Hex(board.Get("PcdPciExpressBaseAddress"), 8) << ")\n";
  // 3 stands for a run that did not complete and holds unless the branch below finds a full
  // report.
  int exit_status = 3;
  const std::string entry = Field(report, "entry: status ");
  // Three signs are needed together: the exit status for a written 0, a line "done" and an entry
  // status. A report cut off half-way therefore does not pass for a result.
  if (status == 1 && report.find("\ndone\n") != std::string::npos && !entry.empty()) {
    // The status is the hex number up to the first space. With 0x8000000000000003 bit 63 is set,
    // so it prints as an error and the exit status is 1; a value of 2 prints as a warning and also
    // gives 1.
    const uint64_t value = std::stoull(entry.substr(0, entry.find(' ')), nullptr, 16);
    out << "status: " << sim::StatusName(value) << " (" << host::Hex(value) << ")"
        << (value >> 63 ? ": an error" : value != 0 ? ": a warning" : "") << "\n";
    exit_status = value == 0 ? 0 : 1;
  } else {
    out << "the run could not complete: ";
    if (status == -1)
      out << "QEMU had not ended after " << c.timeout << " s: the module or the harness hangs";
    else if (status == 35)
      out << "a processor exception (QEMU exit status 35); the report says where";
    else if (status == 33)
      out << "the harness could not run the scenario (QEMU exit status 33): " << Field(report, "harness error: ");
    else if (status == 37)
      out << "an SMI failed inside SMM (QEMU exit status 37); the report's last lines say which";
    else
      out << "QEMU ended with status " << status << " before the harness's report did";
    out << "\n";
    if (const std::string at = Field(report, "fault: instruction "); !at.empty())
      out << "stopped in: " << at.substr(at.find(", ") + 2) << "\n";
  }
  out << "harness report (QEMU's debug console, port 0xE9):\n";
  sim::PrintLineText(out, report_bytes);
  const std::pair<const char *, std::string> uarts[2] = {{"primary", host::Hex(primary, 3)},
                                                         {"secondary", host::Hex(kSecondaryBase, 3)}};
  for (const auto &[name, at] : uarts) {
    const std::vector<uint8_t> text = ReadBytes(files / (std::string(name) + ".txt"));
    out << "UART " << name << " " << at << ": " << text.size() << " bytes on the line\n";
    sim::PrintLineText(out, text);
  }
  if (!c.keep.empty()) out << "kept: " << (files / "debug.txt").string() << ", primary.txt, secondary.txt\n";
  return exit_status;
}

}  // namespace vantrel::cli
