// Positive controls for the sanitized build: each mode commits one fault the sanitizers
// must stop, so a build whose flags stopped catching (or only reported and went on)
// fails its test instead of passing quietly.
//   sanitizer-control heap-read|signed-overflow|misaligned
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  volatile int sink = 0;
  if (std::strcmp(argv[1], "heap-read") == 0) {
    std::unique_ptr<char[]> buffer(new char[16]);
    std::memset(buffer.get(), 0, 16);
    volatile int index = 16;
    sink = buffer[index];
  } else if (std::strcmp(argv[1], "signed-overflow") == 0) {
    volatile int value = 0x7FFFFFFF;
    sink = value + 1;
  } else if (std::strcmp(argv[1], "misaligned") == 0) {
    alignas(8) unsigned char bytes[16] = {};
    volatile uintptr_t at = reinterpret_cast<uintptr_t>(bytes) + 1;
    sink = int(*reinterpret_cast<uint32_t *>(at));
  } else {
    return 2;
  }
  // Reached only when the fault went unnoticed.
  printf("not caught (%d)\n", sink);
  return 0;
}
