/*
 * Converts dependency expressions between byte code, a list of operations and text. EncodeDepex
 * and DecodeDepex go between list and bytes and share Validate, which plays the evaluation through
 * with a mere count of the values on the stack. ParseDepexWords reads words into a list without
 * judging it, so the list still has to pass EncodeDepex. DepexToWords rebuilds the infix form with
 * a stack of texts.
 */
#include "Depex.h"

#include <sstream>

namespace vantrel::package {

namespace {

// These opcodes are followed by a 16-byte GUID in the byte code and by a GUID word in the text;
// encoder, decoder and parser all go by this.
bool HasGuid(DepexOpcode op) {
  return op == DepexOpcode::Before || op == DepexOpcode::After || op == DepexOpcode::Push;
}

// Checks the evaluation rules shared by the writer and the reader; `where[i]` is the byte
// offset of operation i, for messages.
void Validate(const DepexExpression &e, const std::vector<std::size_t> &where) {
  auto at = [&](std::size_t i) { return " at offset " + std::to_string(where[i]); };
  // The number of values evaluation would have on its stack. PUSH, PUSH, AND, END counts 1, 2, 1
  // and passes; PUSH, PUSH, END is refused with 2 left.
  std::size_t depth = 0;
  for (std::size_t i = 0; i < e.size(); ++i) {
    DepexOpcode op = e[i].opcode;
    const char *name = DepexOpcodeName(op);
    switch (op) {
      case DepexOpcode::Before:
      case DepexOpcode::After:
        if (i != 0 || e.size() < 2 || e[1].opcode != DepexOpcode::End)
          throw FormatError(std::string("depex: ") + name + at(i) + " must be the only opcode before END");
        ++depth;  // stands for the whole expression
        break;
      case DepexOpcode::Sor:
        // SOR yields no value, so depth stays as it is.
        if (i != 0) throw FormatError(std::string("depex: SOR") + at(i) + " is allowed only as the first opcode");
        break;
      case DepexOpcode::Push:
      case DepexOpcode::True:
      case DepexOpcode::False: ++depth; break;
      case DepexOpcode::And:
      case DepexOpcode::Or:
        if (depth < 2) throw FormatError(std::string("depex: ") + name + at(i) + " needs two operands");
        --depth;
        break;
      case DepexOpcode::Not:
        // NOT replaces the top value, so depth needs no change.
        if (depth < 1) throw FormatError(std::string("depex: NOT") + at(i) + " needs an operand");
        break;
      case DepexOpcode::End:
        if (depth != 1)
          throw FormatError("depex: END" + at(i) + " leaves " + std::to_string(depth) + " values, expected 1");
        if (i + 1 != e.size()) throw FormatError("depex: opcodes after END" + at(i));
        // The one way out without an exception.
        return;
    }
  }
  // An empty expression ends up here too.
  throw FormatError("depex: expression has no END");
}

}  // namespace

// ParseDepexWords matches its words against these names, so changing one changes what it accepts.
const char *DepexOpcodeName(DepexOpcode opcode) {
  switch (opcode) {
    case DepexOpcode::Before: return "BEFORE";
    case DepexOpcode::After: return "AFTER";
    case DepexOpcode::Push: return "PUSH";
    case DepexOpcode::And: return "AND";
    case DepexOpcode::Or: return "OR";
    case DepexOpcode::Not: return "NOT";
    case DepexOpcode::True: return "TRUE";
    case DepexOpcode::False: return "FALSE";
    case DepexOpcode::End: return "END";
    case DepexOpcode::Sor: return "SOR";
  }
  return "?";
}

Bytes EncodeDepex(const DepexExpression &expression) {
  Bytes out;
  std::vector<std::size_t> where;
  for (const DepexOp &op : expression) {
    if (op.opcode == DepexOpcode::Before || op.opcode == DepexOpcode::After || op.opcode == DepexOpcode::Sor)
      throw FormatError(std::string("depex: ") + DepexOpcodeName(op.opcode) + " is read but not written");
    // The opcodes run from 0 to SOR without a gap, so one comparison finds a value outside them.
    if (static_cast<std::uint8_t>(op.opcode) > static_cast<std::uint8_t>(DepexOpcode::Sor))
      throw FormatError("depex: unknown opcode " + Hex(static_cast<std::uint8_t>(op.opcode), 2));
    where.push_back(out.size());
    out.push_back(static_cast<std::uint8_t>(op.opcode));
    // A PUSH takes 17 bytes, so the operations of PUSH, PUSH, AND, END stand at offsets 0, 17, 34
    // and 35.
    if (HasGuid(op.opcode)) out.insert(out.end(), op.guid.bytes.begin(), op.guid.bytes.end());
  }
  // The bytes are returned only if this passes; it needs the complete list of offsets for its
  // messages.
  Validate(expression, where);
  return out;
}

DepexExpression DecodeDepex(const std::uint8_t *data, std::size_t size) {
  DepexExpression e;
  std::vector<std::size_t> where;
  for (std::size_t i = 0; i < size;) {
    std::uint8_t code = data[i];
    if (code > static_cast<std::uint8_t>(DepexOpcode::Sor))
      throw FormatError("depex: unknown opcode " + Hex(code, 2) + " at offset " + std::to_string(i));
    DepexOp op{static_cast<DepexOpcode>(code)};
    where.push_back(i);
    ++i;
    if (HasGuid(op.opcode)) {
      // i already stands behind the opcode and is at most size, so the subtraction cannot wrap.
      // The opcode's own offset is i - 1.
      if (size - i < 16)
        throw FormatError(std::string("depex: ") + DepexOpcodeName(op.opcode) + " at offset " + std::to_string(i - 1) +
                          " has a truncated GUID");
      op.guid = Guid::FromBytes(data + i);
      i += 16;
    }
    e.push_back(op);
    // Ends at once on bytes after END instead of decoding them as further opcodes.
    if (op.opcode == DepexOpcode::End && i != size)
      throw FormatError("depex: " + std::to_string(size - i) + " bytes after END at offset " + std::to_string(i - 1));
  }
  Validate(e, where);
  return e;
}

std::string DepexToWords(const DepexExpression &expression) {
  // Each stack entry is an operand's text and whether it needs parentheses inside another one.
  struct Term {
    std::string text;
    bool compound;
  };
  std::vector<Term> stack;
  std::string prefix;
  // AND and OR terms get parentheses inside another term, whichever operator that is: PUSH a, PUSH
  // b, AND, PUSH c, OR gives "(a AND b) OR c".
  auto wrap = [](const Term &t) { return t.compound ? "(" + t.text + ")" : t.text; };
  for (const DepexOp &op : expression) {
    switch (op.opcode) {
      case DepexOpcode::Before:
      case DepexOpcode::After:
        stack.push_back({std::string(DepexOpcodeName(op.opcode)) + " " + op.guid.ToString(), false});
        break;
      case DepexOpcode::Sor: prefix = "SOR "; break;
      case DepexOpcode::Push: stack.push_back({op.guid.ToString(), false}); break;
      case DepexOpcode::True:
      case DepexOpcode::False: stack.push_back({DepexOpcodeName(op.opcode), false}); break;
      case DepexOpcode::And:
      case DepexOpcode::Or: {
        if (stack.size() < 2) return "(invalid)";
        // The right operand was pushed last and so comes off first.
        Term b = stack.back();
        stack.pop_back();
        Term a = stack.back();
        stack.pop_back();
        stack.push_back({wrap(a) + " " + DepexOpcodeName(op.opcode) + " " + wrap(b), true});
        break;
      }
      case DepexOpcode::Not:
        if (stack.empty()) return "(invalid)";
        // A NOT term counts as simple, which gives "NOT (a AND b) OR c" without a further pair of
        // parentheses.
        stack.back() = {"NOT " + wrap(stack.back()), false};
        break;
      case DepexOpcode::End: break;
    }
  }
  if (stack.size() != 1) return "(invalid)";
  return prefix + stack.back().text;
}

DepexExpression ParseDepexWords(std::string_view text) {
  std::istringstream in{std::string(text)};
  DepexExpression e;
  std::string word;
  while (in >> word) {
    std::string upper;
    // Changes ASCII letters only and does not depend on the locale, so "push" reads as "PUSH".
    for (char c : word) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    // END is a placeholder until the search below finds the word.
    DepexOp op{DepexOpcode::End};
    bool found = false;
    for (std::uint8_t code = 0; code <= static_cast<std::uint8_t>(DepexOpcode::Sor); ++code) {
      if (upper == DepexOpcodeName(static_cast<DepexOpcode>(code))) {
        op.opcode = static_cast<DepexOpcode>(code);
        found = true;
      }
    }
    if (!found) throw FormatError("depex: unknown word '" + word + "'");
    if (HasGuid(op.opcode)) {
      std::string guid;
      if (!(in >> guid)) throw FormatError("depex: " + upper + " needs a GUID");
      auto g = Guid::Parse(guid);
      if (!g) throw FormatError("depex: '" + guid + "' is not a GUID");
      op.guid = *g;
    }
    e.push_back(op);
  }
  // A text without words gives an empty list, which EncodeDepex refuses.
  return e;
}

}  // namespace vantrel::package
