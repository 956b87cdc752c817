// Board files: the settings table, the strict reader, the header and the image record.
#include "BoardFile.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

#include "Host/InputFile.h"
#include "Host/Number.h"
#include "Host/Text.h"

namespace vantrel::board {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kPciExpressWindow = 256 * kMiB;
constexpr uint64_t kPhysicalLimit = 1ull << 52;  // x86-64 physical address width
// The secondary UART's base: fixed in the module, it shares the register stride.
constexpr uint64_t kSecondaryUartBase = 0x2F8;
constexpr uint64_t kUartRegisters = 8;
constexpr size_t kMaxFileBytes = 64 * 1024;

constexpr uint64_t Ones(unsigned bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }

const std::vector<Setting> kSettings = {
    {"PcdDebugPropertyMask", "UINT8", 8, Kind::Unsigned, true, 0, 0xFF, 1, 0x3F, 0, 0x1F,
     "only bits 0x01 (assertions), 0x02 (printing), 0x04, 0x08, 0x10 (breakpoint) and 0x20 (halt loop) are defined"},
    {"PcdFixedDebugPrintErrorLevel", "UINT32", 32, Kind::Unsigned, true, 0, 0xFFFFFFFF, 1, 0xFFFFFFFF, 0, 0xFFFFFFFF,
     ""},
    {"PcdDebugLevelDefault", "UINT32", 32, Kind::Unsigned, true, 0, 0xFFFFFFFF, 1, 0xFFFFFFFF, 0, 0, ""},
    {"PcdSerialRegisterBase", "UINT16", 16, Kind::Unsigned, true, 1, 0xFFFF, 1, 0xFFFF, 0, 0x3F8,
     "an I/O port base, not 0"},
    {"PcdSerialRegisterStride", "UINT16", 16, Kind::Unsigned, false, 1, 4, 1, 0x7, 0, 1,
     "a 16550's registers lie 1, 2 or 4 ports apart", (1u << 1) | (1u << 2) | (1u << 4)},
    {"PcdSerialLineControl", "UINT8", 8, Kind::Unsigned, true, 0, 0xFF, 1, 0x3F, 0, 0x03,
     "only bits 5..0 are line format (bit 6 sends a break, bit 7 is the divisor latch)"},
    {"PcdSerialFifoControl", "UINT8", 8, Kind::Unsigned, true, 0, 0xFF, 1, 0x27, 0x01, 0x07,
     "the FIFOs must be enabled (bit 0): the console sends only while the primary UART reports them on; "
     "of the rest only bits 0x02, 0x04 (FIFO resets) and 0x20 (64-byte FIFO) may be set"},
    {"PcdSerialUseHardwareFlowControl", "BOOLEAN", 1, Kind::Boolean, false, 0, 0, 1, 1, 0, 0,
     "the console has no hardware flow control: it never reads modem status"},
    {"PcdAcpiIoPortBaseAddress", "UINT16", 16, Kind::Unsigned, true, 4, 0xFFF4, 4, 0xFFFF, 0, 0x500,
     "the ACPI I/O block is 4-byte aligned, not at 0, and its PM timer (base + 8, 32 bits) lies below 0x10000"},
    {"PcdAcpiIoPciBarRegisterOffset", "UINT16", 16, Kind::Unsigned, true, 0, 0, 1, 0xFFFF, 0, 0,
     "the module does no PCI set-up of the ACPI I/O block: the platform programs its base"},
    {"PcdPciExpressBaseAddress", "UINT64", 64, Kind::Unsigned, true, kPciExpressWindow,
     kPhysicalLimit - kPciExpressWindow, kPciExpressWindow, ~0ull, 0, 0x80000000,
     "the 256 MiB PCI Express window is 256 MiB aligned, not at 0, and ends within 52-bit physical addresses"},
    // The firmware file's version section (vantrel-package writes it; the module never
    // reads it).
    {"VersionString", "text", 0, Kind::Text, false, 1, 64, 1, 0, 0, 0,
     "a version is 1 to 64 letters, digits, spaces, '.', '-', '_' and '+'", 0, "1.0", true},
    {"BuildNumber", "UINT16", 16, Kind::Unsigned, false, 0, 0xFFFF, 1, 0xFFFF, 0, 0, "", 0, "", true},
};

using host::Hex;

std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

bool IsKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Shown text of a value or key in a message: non-printable bytes escaped, cut when long.
std::string Shown(const std::string &s) {
  return "'" + host::Printable(s.substr(0, 40)) + (s.size() > 40 ? "...'" : "'");
}

// The problem with a text value, or "" when it is good.
std::string CheckText(const Setting &s, const std::string &text) {
  const bool plain = std::all_of(text.begin(), text.end(),
                                 [](char c) { return IsKeyChar(c) || c == ' ' || c == '.' || c == '-' || c == '+'; });
  if (text.size() < s.min || text.size() > s.max || !plain) return Shown(text) + " is not a version: " + s.why;
  return "";
}

// The problem with a value for a setting, or "" when it is good.
std::string Check(const Setting &s, uint64_t v) {
  const std::string shown = FormatValue(s, v);
  auto because = [&](const std::string &what) { return what + (*s.why ? std::string(": ") + s.why : ""); };
  if (v > Ones(s.bits))
    return shown + " does not fit " + s.c_type + " (" + std::to_string(s.bits) + " bits): at most " +
           FormatValue(s, std::min(Ones(s.bits), s.max));
  if (v < s.min || v > s.max)
    return because(shown + " is out of range " + FormatValue(s, s.min) + ".." + FormatValue(s, s.max));
  if (s.choices && (v >= 64 || !(s.choices >> v & 1))) {
    std::string listed;
    for (uint64_t c = 0; c < 64; ++c)
      if (s.choices >> c & 1) listed += (listed.empty() ? "" : ", ") + FormatValue(s, c);
    return because(shown + " is not one of " + listed);
  }
  if (v % s.alignment != 0) return because(shown + " is not a multiple of " + Hex(s.alignment));
  if (v & ~s.allowed_bits)
    return because(shown + " sets bits " + Hex(v & ~s.allowed_bits) + " (at most " + Hex(s.allowed_bits) + ")");
  if ((v & s.required_bits) != s.required_bits)
    return because(shown + " leaves bits " + Hex(s.required_bits & ~v) + " clear");
  return "";
}

// A block of I/O ports the module uses, placed by settings or fixed.
struct PortBlock {
  std::string what;  // "the primary UART's registers"
  uint64_t first, last;
  std::vector<const Value *> settings;  // that place it; none: fixed
  int line() const {
    int l = 0;
    for (const Value *v : settings) l = std::max(l, v->line);
    return l;
  }
  std::string Range() const { return first == last ? Hex(first) : Hex(first) + ".." + Hex(last); }
  // "PcdSerialRegisterBase = 0x2E8 at line 3, PcdSerialRegisterStride = 1 by default"
  std::string Placed() const {
    if (settings.empty()) return "fixed";
    std::string out;
    for (const Value *v : settings)
      out += (out.empty() ? "" : ", ") + std::string(v->setting->key) + " = " + FormatValue(*v->setting, v->value) +
             (v->line ? " at line " + std::to_string(v->line) : " by default");
    return out;
  }
};

// The ACPI I/O block's extent: q35's PM block (and the q35 harness's SMI control at
// base + 0x30) spans 128 ports; the module reads the PM timer at base + 8.
constexpr uint64_t kAcpiIoBlockPorts = 0x80;

void CheckPortLayout(const Board &board,
                     const std::function<void(int, const std::string &, const std::string &)> &problem) {
  auto value = [&](const char *key) -> const Value & {
    return *std::find_if(board.values.begin(), board.values.end(),
                         [&](const Value &v) { return std::strcmp(v.setting->key, key) == 0; });
  };
  const Value &base = value("PcdSerialRegisterBase"), &stride = value("PcdSerialRegisterStride");
  const Value &acpi = value("PcdAcpiIoPortBaseAddress");
  const uint64_t span = (kUartRegisters - 1) * stride.value;
  const PortBlock primary{"the primary UART's registers", base.value, base.value + span, {&base, &stride}};
  if (primary.last > 0xFFFF) {
    const Value &named = base.line >= stride.line ? base : stride;
    problem(named.line, named.setting->key, "registers " + primary.Range() + " pass the end of I/O space (0xFFFF)");
    return;
  }
  const std::vector<PortBlock> blocks = {
      primary,
      {"the secondary UART's registers", kSecondaryUartBase, kSecondaryUartBase + span, {&stride}},
      {"the ACPI I/O block", acpi.value, std::min<uint64_t>(acpi.value + kAcpiIoBlockPorts - 1, 0xFFFF), {&acpi}},
      {"the Super I/O index and data ports", 0x4E, 0x4F, {}},
      {"the CMOS index and data ports", 0x70, 0x71, {}},
      {"the halt loop's delay port", 0x84, 0x84, {}},
      {"the halt loop's checkpoint port", 0xCB0, 0xCB0, {}},
      {"the halt loop's display ports", 0xE8, 0xEB, {}},
  };
  for (size_t i = 0; i < blocks.size(); ++i)
    for (size_t j = i + 1; j < blocks.size(); ++j) {
      const PortBlock &a = blocks[i], &b = blocks[j];
      if (a.settings.empty() && b.settings.empty()) continue;
      if (a.first > b.last || b.first > a.last) continue;
      // Named at the setting written last; the message gives the other block's settings.
      const bool a_named = !a.settings.empty() && (b.settings.empty() || a.line() >= b.line());
      const PortBlock &named = a_named ? a : b, &other = a_named ? b : a;
      const Value *key = named.settings[0];
      for (const Value *v : named.settings)
        if (v->line >= key->line) key = v;
      problem(key->line, key->setting->key,
              named.what + " " + named.Range() + " and " + other.what + " " + other.Range() + " (" + other.Placed() +
                  ") overlap");
    }
}

}  // namespace

const std::vector<Setting> &Settings() { return kSettings; }

const Setting *FindSetting(const std::string &key) {
  for (const auto &s : kSettings)
    if (key == s.key) return &s;
  return nullptr;
}

uint64_t Board::Get(const std::string &key) const {
  for (const auto &v : values)
    if (key == v.setting->key) return v.value;
  throw std::out_of_range("no board setting " + key);
}

const std::string &Board::Text(const std::string &key) const {
  for (const auto &v : values)
    if (key == v.setting->key) return v.text;
  throw std::out_of_range("no board setting " + key);
}

bool Value::IsReference() const {
  return setting->kind == Kind::Text ? text == setting->reference_text : value == setting->reference;
}

std::string Value::Shown() const { return setting->kind == Kind::Text ? text : FormatValue(*setting, value); }

bool Board::IsReference() const {
  return std::all_of(values.begin(), values.end(), [](const Value &v) { return v.IsReference(); });
}

std::string Board::Lines() const {
  std::string out;
  for (const auto &v : values) out += std::string(v.setting->key) + " = " + v.Shown() + "\n";
  return out;
}

std::optional<Value> ParseValue(const Setting &s, const std::string &text, std::string &why) {
  uint64_t v = 0;
  if (s.kind == Kind::Text) {
    why = CheckText(s, text);
    if (!why.empty()) return std::nullopt;
    return Value{&s, 0, 0, text};
  }
  if (s.kind == Kind::Boolean) {
    if (text != "TRUE" && text != "FALSE") {
      why = Shown(text) + " is not TRUE or FALSE";
      return std::nullopt;
    }
    v = text == "TRUE";
  } else {
    auto parsed = host::ParseNumber(text, why);
    if (!parsed) return std::nullopt;
    v = *parsed;
  }
  why = Check(s, v);
  if (!why.empty()) return std::nullopt;
  return Value{&s, v, 0, ""};
}

namespace {
std::string JoinLines(const std::vector<std::string> &lines) {
  std::string out;
  for (const auto &l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}
}  // namespace

BoardError::BoardError(const std::vector<std::string> &problems)
    : std::runtime_error(JoinLines(problems)), problems_(problems) {}

bool ValidBoardName(const std::string &name) {
  if (name.empty() || name.size() > 64 || name[0] == '-' || name[0] == '_') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return IsKeyChar(c) || c == '-'; });
}

std::string FormatValue(const Setting &setting, uint64_t value) {
  if (setting.kind == Kind::Boolean) return value == 0 ? "FALSE" : value == 1 ? "TRUE" : std::to_string(value);
  return setting.hex ? Hex(value) : std::to_string(value);
}

Board ParseBoard(const std::string &text, const std::string &origin, const std::string &name) {
  std::vector<std::string> problems;
  auto problem = [&](int line, const std::string &key, const std::string &what) {
    problems.push_back(origin + ":" + std::to_string(line) + ": " + (key.empty() ? "" : key + ": ") + what);
  };
  if (!ValidBoardName(name))
    problems.push_back(origin + ": board name " + Shown(name) +
                       " is not letters, digits, '-' and '_' (at most 64, starting with a letter or digit)");
  if (text.size() > kMaxFileBytes)
    throw BoardError({origin + ": larger than " + std::to_string(kMaxFileBytes) + " bytes; not a board file"});

  std::map<const Setting *, Value> set;
  std::istringstream in(text);
  std::string raw;
  for (int number = 1; std::getline(in, raw); ++number) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (std::any_of(raw.begin(), raw.end(), [](char c) { return (c < 0x20 && c != '\t') || c >= 0x7F; })) {
      problem(number, "", "a character that is not printable ASCII");
      continue;
    }
    std::string line = raw;
    if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    line = Trim(line);
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      problem(number, "", "not a KEY = VALUE line: " + Shown(line));
      continue;
    }
    const std::string key = Trim(line.substr(0, eq)), text_value = Trim(line.substr(eq + 1));
    if (key.empty() || !std::all_of(key.begin(), key.end(), IsKeyChar)) {
      problem(number, "", "not a setting name: " + Shown(key));
      continue;
    }
    const Setting *s = FindSetting(key);
    if (!s) {
      problem(number, key, "unknown key (see boards/default.conf for the settings there are)");
      continue;
    }
    if (auto it = set.find(s); it != set.end()) {
      problem(number, key, "duplicate key (first set at line " + std::to_string(it->second.line) + ")");
      continue;
    }
    std::string why;
    std::optional<Value> v = ParseValue(*s, text_value, why);
    if (!v) {
      problem(number, key, why);
      continue;
    }
    v->line = number;
    set[s] = *v;
  }

  Board board;
  board.name = name;
  for (const auto &s : kSettings) {
    auto it = set.find(&s);
    board.values.push_back(it != set.end() ? it->second : Value{&s, s.reference, 0, s.reference_text});
  }

  // Settings that limit each other: the port blocks the module and the platforms it runs
  // on decode must lie in I/O space and apart.
  if (problems.empty()) CheckPortLayout(board, problem);
  if (!problems.empty()) throw BoardError(problems);
  return board;
}

Board ReadBoardFile(const std::string &path) {
  std::string file = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  if (file.size() <= 5 || file.compare(file.size() - 5, 5, ".conf") != 0)
    throw BoardError({path + ": a board file is named NAME.conf"});
  // Only a regular file: a directory or a pipe named NAME.conf is refused with the
  // system's reason (host::InputError, refused input), never read as an empty board or
  // waited on.
  const std::vector<uint8_t> bytes = host::ReadInputFile(path, kMaxFileBytes, "a board file");
  return ParseBoard(std::string(bytes.begin(), bytes.end()), path, file.substr(0, file.size() - 5));
}

Board ReferenceBoard() {
  Board board;
  board.name = "default";
  for (const auto &s : kSettings) board.values.push_back(Value{&s, s.reference, 0, s.reference_text});
  return board;
}

std::string RecordText(const Board &board) {
  return std::string(kRecordSignature) + "board = " + board.name + "\n" + board.Lines();
}

std::string GenerateHeader(const Board &board, const std::string &source) {
  std::ostringstream h;
  h << "// Build-time settings of board \"" << board.name << "\", written by vantrel-board from its board\n"
    << "// file. Do not edit: change the board file.\n";
  if (!source.empty()) h << "// Board file: " << source << "\n";
  h << "#pragma once\n\n";
  for (const auto &v : board.values) {
    const Setting &s = *v.setting;
    if (s.kind == Kind::Text) continue;  // only tools read those, from the record
    std::string literal;
    if (s.kind == Kind::Boolean)
      literal = v.value ? "TRUE" : "FALSE";
    else if (s.bits == 64)
      literal = Hex(v.value) + "ULL";
    else if (s.bits == 32)
      literal = Hex(v.value) + "U";
    else
      literal = FormatValue(s, v.value);
    h << "#define VANTREL_BOARD_" << s.key << " " << literal << "\n";
  }
  if (!board.IsReference()) {
    // Every character of the record is a letter, digit, space, '=', '-', '_', '.', '+'
    // or a line feed, so it needs no escapes beyond the line feeds.
    h << "\n// The board record kept in the image (Driver/AutoGen.cpp).\n#define VANTREL_BOARD_RECORD";
    std::istringstream lines(RecordText(board));
    for (std::string line; std::getline(lines, line);) h << " \\\n  \"" << line << "\\n\"";
    h << "\n";
  }
  return h.str();
}

std::optional<FoundRecord> FindRecord(const std::vector<uint8_t> &bytes, const std::string &origin) {
  const std::string signature = kRecordSignature;
  auto at = [&](size_t from) {
    return size_t(std::search(bytes.begin() + ptrdiff_t(from), bytes.end(), signature.begin(), signature.end()) -
                  bytes.begin());
  };
  const size_t first = at(0);
  if (first == bytes.size()) return std::nullopt;
  const std::string where = origin + ": board record at offset " + Hex(first);
  if (at(first + 1) != bytes.size()) throw BoardError({origin + ": more than one board record"});
  const auto end = std::find(bytes.begin() + ptrdiff_t(first), bytes.end(), uint8_t(0));
  if (end == bytes.end()) throw BoardError({where + ": not terminated"});
  std::string text(bytes.begin() + ptrdiff_t(first + signature.size()), end);
  const std::string name_line = "board = ";
  const size_t nl = text.find('\n');
  if (text.compare(0, name_line.size(), name_line) != 0 || nl == std::string::npos)
    throw BoardError({where + ": no board name"});
  const std::string name = text.substr(name_line.size(), nl - name_line.size());
  Board board = ParseBoard(text.substr(nl + 1), where, name);
  // A record is written whole; a setting it lacks means it is not one of ours.
  std::vector<std::string> missing;
  for (const auto &v : board.values)
    if (v.line == 0 && !v.setting->later) missing.push_back(where + ": " + v.setting->key + ": missing");
  if (!missing.empty()) throw BoardError(missing);
  return FoundRecord{board, first};
}

}  // namespace vantrel::board
