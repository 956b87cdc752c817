// What the fuzz targets share: a reader that turns the input into fields (running out
// gives zeros, never a read past the input) and the check that stops a run on a broken
// property, so libFuzzer and the replay both report it as a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vantrel::fuzz {

class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return uint16_t(U8() | U8() << 8); }
  uint32_t U32() { return uint32_t(U16()) | uint32_t(U16()) << 16; }
  uint64_t U64() { return uint64_t(U32()) | uint64_t(U32()) << 32; }
  bool Bit() { return (U8() & 1) != 0; }
  // Up to `max` of the next bytes.
  std::vector<uint8_t> Bytes(size_t max) {
    size_t n = max < size_ - pos_ ? max : size_ - pos_;
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }
  std::vector<uint8_t> Rest() { return Bytes(size_ - pos_); }
  size_t Left() const { return size_ - pos_; }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

[[noreturn]] inline void Fail(const char *file, int line, const char *what) {
  fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  fflush(stderr);
  abort();
}

}  // namespace vantrel::fuzz

#define FUZZ_CHECK(cond)                                           \
  do {                                                             \
    if (!(cond)) ::vantrel::fuzz::Fail(__FILE__, __LINE__, #cond); \
  } while (0)
