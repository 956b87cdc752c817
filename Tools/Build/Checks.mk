# The sanitizer run of make test, and make fuzz. Included by the Makefile.
#
#   build/asan  the host suite built with ASan and UBSan (the machine's C++ compiler,
#               unoptimised: that build and its run together cost least);
#               make test runs it beside the plain build, without the QEMU boots and the
#               reproducibility check, which exercise no host code of their own. Any
#               finding aborts its test and fails the run. It also replays every saved
#               fuzz input (Tests/Fuzz/<target>/).
#   build/fuzz  the libFuzzer targets (clang); make fuzz runs each for FUZZ_SECONDS and
#               leaves a minimised corpus in build/fuzz/minimised/<target>, which
#               make fuzz-update copies into Tests/Fuzz/<target>/corpus.

ASAN := $(BUILD)/asan
FUZZ := $(BUILD)/fuzz
SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := pe-image firmware-file hob-walk print board
# Findings abort at once; leaks count as findings too.
SANITIZER_ENV := ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# GCC's use-after-scope check reports the print library's argument reader, whose
# variable-argument list shares a union, while it is being constructed; clang's, in the
# fuzz build, does not. GCC's uninitialised-use warnings misfire under the sanitizers.
GCC_SANITIZE := -fno-sanitize-address-use-after-scope -Wno-maybe-uninitialized

.PHONY: test-sanitized fuzz fuzz-build fuzz-update

$(ASAN)/CMakeCache.txt: CMakeLists.txt Tests/Fuzz/CMakeLists.txt | deps-checked
	@mkdir -p $(BUILD); $(say) CMAKE $(ASAN)
	@$(call logged,asan-configure,cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS="-O0 -g1 $(SANITIZE) $(GCC_SANITIZE)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE)" -DCMAKE_MODULE_LINKER_FLAGS="$(SANITIZE)" -DVANTREL_FUZZ=replay \
	  -DVANTREL_FIRMWARE_DIR=$(abspath $(FW)) -DVANTREL_QEMU_HARNESS=$(abspath $(QEMU_HARNESS)))
	@touch $@

# Its log goes to build/asan/test-log.txt. Within make test its totals close the test
# summary; on its own, or when it fails, it prints them (and the failures) itself.
SANITIZED_TITLE := sanitized host suite (ASan, UBSan)
test-sanitized: $(FW)/Vantrel.efi $(FW)/Vantrel.ffs $(FW)/Vantrel.fv $(FW)/Vantrel.debug.efi firmware-variants $(ASAN)/CMakeCache.txt
	@$(say) BUILD "$(ASAN) (the host suite under ASan and UBSan)"
	@$(call logged,asan-build,cmake --build $(ASAN) -j $(JOBS))
	@$(say) TEST "$(ASAN) ($(JOBS) jobs, sanitized)"
	@start=$$(date +%s); rc=0; \
	  (cd $(ASAN) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) -E '^(Qemu\.|Firmware\.ReproducibleBuild$$)' \
	    --output-junit $(abspath $(ASAN))/test-results.xml >$(abspath $(ASAN))/test-log.txt 2>&1) || rc=$$?; \
	  echo $$(($$(date +%s) - start)) >$(ASAN)/test-seconds; \
	  if [ $$rc -ne 0 ] || [ -z "$(filter test,$(MAKECMDGOALS))" ]; then \
	    Tools/Build/test-summary.sh --brief "$(SANITIZED_TITLE)" $(ASAN)/test-results.xml $$(cat $(ASAN)/test-seconds); \
	    echo "log: $(ASAN)/test-log.txt"; \
	  fi; exit $$rc

test: test-sanitized

# clang's UBSan also checks the type of every function called through a pointer; the
# engines call module functions through one integer signature on purpose (the x86-64
# conventions pass such arguments alike), so that one check is off.
FUZZ_SANITIZE := $(SANITIZE) -fno-sanitize=function

$(FUZZ)/CMakeCache.txt: CMakeLists.txt Tests/Fuzz/CMakeLists.txt | deps-checked
	@mkdir -p $(BUILD); $(say) CMAKE $(FUZZ)
	@$(call logged,fuzz-configure,cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=$(CLANG) \
	  -DCMAKE_CXX_FLAGS="-O1 -g $(FUZZ_SANITIZE)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(FUZZ_SANITIZE)" -DCMAKE_MODULE_LINKER_FLAGS="$(FUZZ_SANITIZE)" \
	  -DVANTREL_FUZZ=libfuzzer -DVANTREL_FIRMWARE_DIR=$(abspath $(FW)) -DVANTREL_QEMU_HARNESS=$(abspath $(QEMU_HARNESS)))
	@touch $@

fuzz-build: $(FW)/Vantrel.efi $(FW)/Vantrel.ffs $(FW)/Vantrel.fv $(FUZZ)/CMakeCache.txt
	@$(say) BUILD "$(FUZZ) (the fuzz targets)"
	@$(call logged,fuzz-build,cmake --build $(FUZZ) -j $(JOBS) --target fuzz-targets)

# Seeds: the real image, firmware file and volume (and the test fixture image) for the
# format readers; the rest keep what earlier runs found. Each run is merged into a
# minimal corpus afterwards; failing inputs land in $(FUZZ)/findings/<target>/. The
# checkout is left as it is.
fuzz: fuzz-build
	@Tools/Build/fuzz.sh $(FUZZ) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The last run's minimised corpora replace the tracked ones (commit them to keep them).
fuzz-update:
	@for t in $(FUZZ_TARGETS); do \
	  if [ -d $(FUZZ)/minimised/$$t ]; then \
	    rm -rf Tests/Fuzz/$$t/corpus && cp -r $(FUZZ)/minimised/$$t Tests/Fuzz/$$t/corpus && \
	    echo "  UPDATE Tests/Fuzz/$$t/corpus ($$(ls Tests/Fuzz/$$t/corpus | wc -l) inputs)"; \
	  fi; \
	done
