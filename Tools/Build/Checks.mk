# The sanitizer run of make test. Included by the Makefile.
#
#   build/asan  the host suite built with ASan and UBSan (the machine's C++ compiler);
#               make test runs it beside the plain build, without the QEMU boots and the
#               reproducibility check, which exercise no host code of their own. Any
#               finding aborts its test and fails the run.

ASAN := $(BUILD)/asan
SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
# Findings abort at once; leaks count as findings too.
SANITIZER_ENV := ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: test-sanitized

$(ASAN)/CMakeCache.txt: CMakeLists.txt | deps-checked
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g $(SANITIZE) -Wno-maybe-uninitialized" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE)" -DCMAKE_MODULE_LINKER_FLAGS="$(SANITIZE)" \
	  -DVANTREL_FIRMWARE_DIR=$(abspath $(FW)) -DVANTREL_QEMU_HARNESS=$(abspath $(QEMU_HARNESS))

test-sanitized: firmware firmware-variants $(ASAN)/CMakeCache.txt
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) -E '^(Qemu\.|Firmware\.ReproducibleBuild$$)'

test: test-sanitized
