// Board files: the module's build-time settings for one board, one `KEY = VALUE` line
// per setting, checked before anything is compiled.
//
// A board file is turned into BoardSettings.h (read by Include/Pcd.h). When its values
// differ from the reference values below, the header also carries the board record:
// the same settings as text, kept in the image's read-only data, which nothing in the
// module reads, so that a built image or firmware file says which board it was made
// for. An image with the reference values carries no record, so the default board's
// image stays exactly the image built before board files existed; an image of the
// module without a record therefore has the reference values.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BoardRecord.h"

namespace vantrel::board {

enum class Kind { Unsigned, Boolean, Text };

struct Setting {
  const char *key;     // the Pcd constant's name, e.g. "PcdAcpiIoPortBaseAddress"
  const char *c_type;  // its type in the module: "UINT8", "UINT16", "UINT32", "UINT64", "BOOLEAN"
  unsigned bits;       // width of the value
  Kind kind;
  bool hex;                         // written in hex (masks, ports, addresses) or in decimal
  uint64_t min, max;                // allowed range, inclusive
  uint64_t alignment;               // the value must be a multiple of this (1: any)
  uint64_t allowed_bits;            // bits that may be set (all ones: any within the width)
  uint64_t required_bits;           // bits that must be set
  uint64_t reference;               // the value an image without a record was built with; frozen
  const char *why;                  // the reason for the limits, quoted in messages
  uint64_t choices = 0;             // non-zero: bit v set for each value v allowed (small settings)
  const char *reference_text = "";  // Text: the reference value (min..max: its length)
  // Added after board records were first written: an older record lacks it and has the
  // reference value.
  bool later = false;
};

// Every build-time setting of the module, in board-file order.
const std::vector<Setting> &Settings();
const Setting *FindSetting(const std::string &key);

struct Value {
  const Setting *setting;
  uint64_t value;
  int line;          // in the board file; 0 when the file left it at its reference value
  std::string text;  // Text settings' value
  bool IsReference() const;
  // As board files and the record write it.
  std::string Shown() const;
};

// The value `text` gives `setting` (a number, TRUE/FALSE or text), or nullopt with the
// problem in `why` ("0x103 does not fit UINT8 (8 bits): at most 0xFF").
std::optional<Value> ParseValue(const Setting &setting, const std::string &text, std::string &why);

struct Board {
  std::string name;           // the board file's base name without ".conf"
  std::vector<Value> values;  // in Settings() order, every setting present

  uint64_t Get(const std::string &key) const;
  const std::string &Text(const std::string &key) const;
  bool IsReference() const;  // every value equals its reference value
  // "KEY = VALUE" lines in Settings() order, values in their canonical form.
  std::string Lines() const;
};

// Every problem found in a board file, one "FILE:LINE: KEY: what" line each.
class BoardError : public std::runtime_error {
 public:
  explicit BoardError(const std::vector<std::string> &problems);
  const std::vector<std::string> &problems() const { return problems_; }

 private:
  std::vector<std::string> problems_;
};

// A board name: letters, digits, '-' and '_', starting with a letter or digit, at most
// 64 characters. Names end up in file names, make targets and the record.
bool ValidBoardName(const std::string &name);

// Parses and checks board-file text. `origin` names it in messages (the file's path).
// Settings the text leaves out keep their reference values.
Board ParseBoard(const std::string &text, const std::string &origin, const std::string &name);
// Reads and checks a board file; the board is named after the file ("NAME.conf"). A
// file that is not a regular file of a board file's size throws host::InputError.
Board ReadBoardFile(const std::string &path);
// The reference values (what an image without a record was built with).
Board ReferenceBoard();

// The value as board files and the record write it: hex or decimal, TRUE/FALSE.
std::string FormatValue(const Setting &setting, uint64_t value);

// BoardSettings.h for a board: one VANTREL_BOARD_<key> macro per setting, and the
// VANTREL_BOARD_RECORD text when the board is not the reference. `source`, the board
// file's full path, is named in a comment, so that a header from another file differs.
std::string GenerateHeader(const Board &board, const std::string &source = "");

// The record kept in the image: the signature line, "board = NAME", then Lines().
inline constexpr const char *kRecordSignature = BOARD_RECORD_SIGNATURE;
std::string RecordText(const Board &board);

struct FoundRecord {
  Board board;
  uint64_t offset;  // of the signature in the bytes
};
// The record found in image bytes, or nullopt when there is none. Throws BoardError when
// a record is present but damaged (unterminated, unreadable, or with bad values) or when
// there is more than one.
std::optional<FoundRecord> FindRecord(const std::vector<uint8_t> &bytes, const std::string &origin);

}  // namespace vantrel::board
