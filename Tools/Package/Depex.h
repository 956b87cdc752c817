// Dependency expressions: the byte code the dispatcher evaluates before loading a driver.
#pragma once

#include "PackageBytes.h"
#include "PackageGuid.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::package {

enum class DepexOpcode : std::uint8_t {
  Before = 0x00,
  After = 0x01,
  Push = 0x02,
  And = 0x03,
  Or = 0x04,
  Not = 0x05,
  True = 0x06,
  False = 0x07,
  End = 0x08,
  Sor = 0x09,
};

struct DepexOp {
  DepexOpcode opcode;
  Guid guid{};  // operand of BEFORE, AFTER and PUSH

  friend bool operator==(const DepexOp &, const DepexOp &) = default;
};

using DepexExpression = std::vector<DepexOp>;

// Opcode word as written in expressions: "PUSH", "AND", ...
const char *DepexOpcodeName(DepexOpcode opcode);

// Writes PUSH, AND, OR, NOT, TRUE, FALSE and END. The expression must end with its only END and
// leave exactly one value there; anything else throws FormatError.
Bytes EncodeDepex(const DepexExpression &expression);

// Reads any expression, BEFORE, AFTER and SOR included, checking opcodes, GUID operands, operand
// counts, where BEFORE/AFTER/SOR stand, and that END is last. Throws FormatError naming the
// offending offset.
DepexExpression DecodeDepex(const std::uint8_t *data, std::size_t size);

// Infix words, e.g. "NOT (<guid> AND <guid>)", "TRUE", "BEFORE <guid>", "SOR <guid>".
// The expression must be one DecodeDepex accepts.
std::string DepexToWords(const DepexExpression &expression);

// Reads opcode words in evaluation order, e.g. "PUSH <guid> PUSH <guid> AND END". Only the
// syntax is checked here; EncodeDepex checks the expression.
DepexExpression ParseDepexWords(std::string_view text);

}  // namespace vantrel::package
