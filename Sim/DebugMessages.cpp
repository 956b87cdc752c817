// The messages the module hands its debug library, as both engines see them at the
// library's entry (the host build through its CPU seam, the emulated image at the
// routine's address): level and format, and the text they make. The module formats a
// message only for a sink that takes it; the simulator words every one, so that a tool
// knows each message whether or not a filter let it through.
#include "Platform.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace vantrel::sim {

namespace {

// A message holds at most 255 characters, as the debug library's buffer does.
constexpr size_t kMessageLength = 255;

// The text of `format` with its conversions filled in, in the print library's terms:
// flags '-' and '0', a width, 'l' for 64-bit numbers; %a strings, %r statuses, %d %u
// %x %X %p numbers, %c, %%. Line ends are "\n".
std::string Words(const std::string &format, const std::function<uint64_t(size_t)> &argument,
                  const std::function<std::string(uint64_t)> &text_at) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size() && out.size() < kMessageLength; ++i) {
    if (format[i] == '\r' && i + 1 < format.size() && format[i + 1] == '\n') continue;
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    size_t c = i + 1;
    bool left = false, zero = false, is_long = false;
    for (; c < format.size() && (format[c] == '-' || format[c] == '0'); ++c) (format[c] == '-' ? left : zero) = true;
    size_t width = 0;
    for (; c < format.size() && format[c] >= '0' && format[c] <= '9'; ++c)
      width = std::min<size_t>(width * 10 + size_t(format[c] - '0'), 0x10000);
    for (; c < format.size() && (format[c] == 'l' || format[c] == 'L'); ++c) is_long = true;
    const char conversion = c < format.size() ? format[c] : '\0';
    std::string field;
    bool number = false;
    switch (conversion) {
      case '%': field = "%"; break;
      case 'c': field = std::string(1, char(argument(next++))); break;
      case 'a': {
        const uint64_t address = argument(next++);
        field = address ? text_at(address) : "<null string>";
        break;
      }
      case 'r': field = StatusName(argument(next++)); break;
      case 'd': {
        const int64_t v = is_long ? int64_t(argument(next++)) : int64_t(int32_t(argument(next++)));
        field = std::to_string(v);
        number = true;
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        const uint64_t v = is_long ? argument(next++) : uint32_t(argument(next++));
        char digits[24];
        snprintf(digits, sizeof(digits),
                 conversion == 'u'   ? "%llu"
                 : conversion == 'x' ? "%llx"
                                     : "%llX",
                 (unsigned long long)v);
        field = digits;
        number = true;
        break;
      }
      case 'p': {
        char digits[24];
        snprintf(digits, sizeof(digits), "%016llX", (unsigned long long)argument(next++));
        field = digits;
        width = 0;
        break;
      }
      default:  // unknown: the '%' itself, then what follows as plain text
        out += '%';
        continue;
    }
    i = c;
    const size_t padding = width > field.size() ? width - field.size() : 0;
    if (left)
      field += std::string(padding, ' ');
    else if (number && zero)
      field.insert(field[0] == '-' ? 1 : 0, padding, '0');
    else
      field.insert(0, padding, ' ');
    out += field;
  }
  return out.substr(0, kMessageLength);
}

}  // namespace

std::string Platform::ModuleText(uint64_t address, size_t max) const {
  std::string text;
  if (runner_.IdentityMapped()) {
    // Any address of the host process: copied through a pipe, since the kernel refuses
    // what is not mapped instead of faulting (a filtered message may name any address).
    // One byte at a time, so that nothing past the terminating NUL is read: the text may
    // end right before another object, or before an unmapped page. The write is the bare
    // system call: a sanitizer's wrapper would check the address itself and fault on it.
    static const std::array<int, 2> pipe_ends = [] {
      std::array<int, 2> ends{-1, -1};
      if (pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) ends = {-1, -1};
      return ends;
    }();
    while (text.size() < max && pipe_ends[0] >= 0) {
      char c = '\0';
      if (syscall(SYS_write, pipe_ends[1], address, 1) != 1) break;
      if (read(pipe_ends[0], &c, 1) != 1 || c == '\0') break;
      text += c;
      ++address;
    }
    return text;
  }
  try {
    for (; text.size() < max; ++address) {
      const char c = *static_cast<const char *>(Host(address, 1));
      if (c == '\0') break;
      text += c;
    }
  } catch (const std::out_of_range &) {
    // Text that runs out of simulated memory ends there.
  }
  return text;
}

void Platform::NoteMessage(uint64_t level, uint64_t format, const std::function<uint64_t(size_t)> &argument) {
  TraceMessage message;
  message.level = level;
  if (format != 0) {
    message.format = ModuleText(format);
    message.text = Words(message.format, argument, [this](uint64_t address) { return ModuleText(address); });
  }
  machine_.RecordMessage(std::move(message));
}

}  // namespace vantrel::sim
