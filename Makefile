# Vantrel: build the SMM driver image, the host build and its simulator, run and test.
#
#   make run       build the image and the front end, and boot the image on the simulated platform
#   make test      build everything, run every test and summarise the results
#   make firmware  build build/firmware/Vantrel.efi (and its firmware file and volume)
#   make firmware BOARD=boards/NAME.conf   the same for another board, in build/firmware/boards/NAME
#   make bench     print the module's figures and write them to build/bench/figures.txt
#   make fuzz      run every fuzz target for FUZZ_SECONDS (default 60) each
#   make fuzz-update  put the last fuzz run's minimised corpora into Tests/Fuzz/
#
# Each step prints one short line; V=1 shows every command and all of its output.

BUILD ?= build
FW := $(BUILD)/firmware
HOST := $(BUILD)/host
PACKAGE_TOOL := $(HOST)/vantrel-package
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

CLANG ?= clang++
LLD_LINK ?= lld-link
LD_LLD ?= ld.lld
OBJCOPY ?= llvm-objcopy
NM ?= llvm-nm

# Module sources shared by both builds; the CPU seam backend picks the machine.
MODULE_SRCS := $(sort $(wildcard Driver/*.cpp Library/*/*.cpp Kit/*.cpp))
FW_SRCS := $(MODULE_SRCS) $(sort $(wildcard Cpu/X64/*.cpp Cpu/X64/*.S))

include Tools/Build/Firmware.mk
# Objects and images depend on the files that set their flags.
FW_SETTINGS := Makefile Tools/Build/Firmware.mk
FW_CXXFLAGS := $(FW_TARGET_CXXFLAGS) -ffile-prefix-map=$(CURDIR)/= -IInclude -ICpu -ICpu/X64
# The debug image is the release image with DWARF added: its objects are compiled with
# the same flags plus DWARF line and variable information, linked with the same flags
# keeping it; Tools/Build/debug-image.sh checks the code is the release's and writes
# the release image with the DWARF sections added.
FW_DEBUG_INFO := -g -gdwarf
FW_DEBUG_LDFLAGS := $(filter-out /DEBUG:%,$(FW_LDFLAGS)) /DEBUG:DWARF

.PHONY: all deps firmware firmware-variants host front run test bench clean
all: firmware host

MAKEFLAGS += --no-print-directory
ifeq ($(V),1)
Q :=
say = :
# $(1): log name, $(2): command
logged = $(2)
else
Q := @
say = printf '  %-6s %s\n'
logged = $(2) >$(BUILD)/$(1).log 2>&1 || { cat $(BUILD)/$(1).log; echo "(log: $(BUILD)/$(1).log)"; exit 1; }
endif

deps:
	@Tools/Build/install-deps.sh

# ---- board files and the firmware image ----
# A board file holds the module's build-time settings (docs/INTEGRATION.md). The board
# tool checks it and writes BoardSettings.h, which Include/Pcd.h reads; a bad file stops
# the build there. The default board builds into $(FW), any other board NAME.conf into
# $(FW)/boards/NAME, and each test board Tests/Boards/NAME.conf into $(FW)/variants/NAME.
BOARD ?= boards/default.conf
# Taken as text: a value given to make is make syntax, and would otherwise run $(...).
override BOARD := $(value BOARD)
BOARD_TOOL := $(HOST)/vantrel-board
# HOST_TOOLS=DIR takes the board and packaging tools in DIR as they are, built by another
# build, without asking CMake about them (the reproducibility test's builds use the
# suite's tools while the suite runs).
ifneq ($(HOST_TOOLS),)
override PACKAGE_TOOL := $(HOST_TOOLS)/vantrel-package
override BOARD_TOOL := $(HOST_TOOLS)/vantrel-board
endif
# The test boards are FW_VARIANTS (Tools/Build/Firmware.mk).
$(foreach v,$(FW_VARIANTS),$(if $(wildcard Tests/Boards/$(v).conf),,$(error FW_VARIANTS: no board file Tests/Boards/$(v).conf)))

# Board paths reach recipes, so only plain path characters pass, in a NAME.conf file.
# Every refusal states all the rules (the board tool checks the name's first character
# and length too, with the same words).
board_path_chars := a b c d e f g h i j k l m n o p q r s t u v w x y z A B C D E F G H I J K L M N O P Q R S T U V \
  W X Y Z 0 1 2 3 4 5 6 7 8 9 _ - . /
board_strip = $(if $(2),$(call board_strip,$(subst $(firstword $(2)),,$(1)),$(wordlist 2,$(words $(2)),$(2))),$(1))
board_rules := BOARD is one board file, a path of letters, digits, '_', '-', '.' and '/' ending in NAME.conf, \
  where NAME is letters, digits, '-' and '_' (at most 64, starting with a letter or digit)
BOARD_NAME := $(basename $(notdir $(BOARD)))
ifneq ($(strip $(words $(BOARD)) $(call board_strip,$(BOARD),$(board_path_chars)) $(suffix $(BOARD))),1 .conf)
$(error BOARD: '$(BOARD)' refused: $(board_rules))
endif
ifneq ($(call board_strip,$(BOARD_NAME),$(filter-out . /,$(board_path_chars))),)
$(error BOARD: '$(BOARD)' refused: $(board_rules))
endif
BOARD_DIR := $(if $(filter $(abspath $(BOARD)),$(abspath boards/default.conf)),$(FW),$(FW)/boards/$(BOARD_NAME))

fw_obj = $(patsubst %,$(1)/obj/%.obj,$(FW_SRCS))
fw_debug_obj = $(patsubst %,$(1)/debug/obj/%.obj,$(FW_SRCS))

# One image with its firmware file and volume: $(1) the output directory, $(2) the board
# file. A changed setting or flag rebuilds objects and images. The board tool reads the
# board file on every run and rewrites the header only when it changes; the header holds
# the file's full path and settings, so another file of the same name, or one whose time
# stamp is older than the build (as cp -p, tar and rsync leave it), is never taken for
# the one built before. A missing board file is the tool's to report, with the reason.
define fw_board
$(1)/board/BoardSettings.h: $(wildcard $(2)) $(BOARD_TOOL) FORCE
	$$(Q)$(BOARD_TOOL) --board $(2) --header $$@
$(1)/obj/%.cpp.obj: %.cpp $(1)/board/BoardSettings.h $(FW_SETTINGS) | deps-checked
	@mkdir -p $$(dir $$@); $$(say) CXX "$$<$(if $(filter $(FW),$(1)),, ($(notdir $(1))))"
	$$(Q)$(CLANG) $(FW_CXXFLAGS) $$(if $$(filter $(FW_SPEED_SRCS),$$<),,$(FW_SIZE_CXXFLAGS)) -I$(1)/board -MMD -MP -c $$< -o $$@
$(1)/obj/%.S.obj: %.S $(FW_SETTINGS) | deps-checked
	@mkdir -p $$(dir $$@); $$(say) AS "$$<$(if $(filter $(FW),$(1)),, ($(notdir $(1))))"
	$$(Q)$(CLANG) --target=x86_64-unknown-windows -c $$< -o $$@
$(1)/Vantrel.efi: $(call fw_obj,$(1)) $(FW_SETTINGS)
	@$$(say) LINK $$@
	$$(Q)$(LLD_LINK) $(FW_LDFLAGS) /MAP:$(1)/Vantrel.map /OUT:$$@ $$(sort $$(filter %.obj,$$^))
$(1)/debug/obj/%.cpp.obj: %.cpp $(1)/board/BoardSettings.h $(FW_SETTINGS) | deps-checked
	@mkdir -p $$(dir $$@); $$(say) CXX "$$< (debug$(if $(filter $(FW),$(1)),,, $(notdir $(1))))"
	$$(Q)$(CLANG) $(FW_CXXFLAGS) $$(if $$(filter $(FW_SPEED_SRCS),$$<),,$(FW_SIZE_CXXFLAGS)) $(FW_DEBUG_INFO) -I$(1)/board -MMD -MP -c $$< -o $$@
$(1)/debug/obj/%.S.obj: %.S $(FW_SETTINGS) | deps-checked
	@mkdir -p $$(dir $$@); $$(say) AS "$$< (debug$(if $(filter $(FW),$(1)),,, $(notdir $(1))))"
	$$(Q)$(CLANG) --target=x86_64-unknown-windows $(FW_DEBUG_INFO) -c $$< -o $$@
$(1)/debug/Vantrel.dwarf.efi: $(call fw_debug_obj,$(1)) $(FW_SETTINGS)
	@$$(say) LINK $$@
	$$(Q)$(LLD_LINK) $(FW_DEBUG_LDFLAGS) /OUT:$$@ $$(sort $$(filter %.obj,$$^))
$(1)/Vantrel.debug.efi: $(1)/Vantrel.efi $(1)/debug/Vantrel.dwarf.efi Tools/Build/debug-image.sh
	@$$(say) DEBUG $$@
	$$(Q)Tools/Build/debug-image.sh $(1)/Vantrel.efi $(1)/debug/Vantrel.dwarf.efi $$@
$(1)/Vantrel.ffs: $(1)/Vantrel.efi $(PACKAGE_TOOL)
	@$$(say) PACK $$@
	$$(Q)$(PACKAGE_TOOL) --image $$< --ffs $$@ $$(if $$(Q),>/dev/null)
$(1)/Vantrel.fv: $(1)/Vantrel.efi $(PACKAGE_TOOL)
	@$$(say) PACK $$@
	$$(Q)$(PACKAGE_TOOL) --image $$< --fv $$@ $$(if $$(Q),>/dev/null)
endef
$(eval $(call fw_board,$(FW),boards/default.conf))
ifneq ($(BOARD_DIR),$(FW))
$(eval $(call fw_board,$(BOARD_DIR),$(BOARD)))
endif
$(foreach v,$(FW_VARIANTS),$(eval $(call fw_board,$(FW)/variants/$(v),Tests/Boards/$(v).conf)))
FW_VARIANT_IMAGES := $(foreach v,$(FW_VARIANTS),$(addprefix $(FW)/variants/$(v)/Vantrel.,efi ffs fv))

-include $(shell find $(FW) -name '*.d' 2>/dev/null)

firmware: $(BOARD_DIR)/Vantrel.efi $(BOARD_DIR)/Vantrel.ffs $(BOARD_DIR)/Vantrel.fv $(BOARD_DIR)/Vantrel.debug.efi
firmware-variants: $(FW_VARIANT_IMAGES)

# ---- QEMU harness: boots on q35 by multiboot and plays the firmware core for the image ----
# Freestanding 64-bit code, handed to QEMU as the 32-bit ELF its multiboot loader wants.
# The same objects are linked twice (Tools/Qemu/Harness.ld): at 1 MiB, and at its SMRAM
# address for the copy that SMIs run in TSEG; the first link carries the second's bytes
# and symbol list (SmramCopy.S).
QEMU_DIR := $(BUILD)/qemu
QEMU_HARNESS := $(QEMU_DIR)/harness.elf
QEMU_COPY_SRC := Tools/Qemu/SmramCopy.S
QEMU_SRCS := $(filter-out $(QEMU_COPY_SRC),$(sort $(wildcard Tools/Qemu/*.cpp Tools/Qemu/*.S FirmwareCore/*.cpp)))
QEMU_OBJS := $(patsubst %,$(QEMU_DIR)/obj/%.o,$(QEMU_SRCS))
QEMU_LDFLAGS := -T Tools/Qemu/Harness.ld -nostdlib -static --no-pie -z max-page-size=4096
QEMU_CXXFLAGS := --target=x86_64-unknown-none-elf -std=c++20 -O2 -ffreestanding -nostdinc -fno-exceptions \
  -fno-rtti -fno-threadsafe-statics -mno-red-zone -mgeneral-regs-only -fno-stack-protector -fno-pic -fno-pie \
  -Wall -Wextra -Werror -Wno-unused-parameter -ffile-prefix-map=$(CURDIR)/= -I. -IInclude

$(QEMU_DIR)/obj/%.cpp.o: %.cpp | deps-checked
	@mkdir -p $(dir $@); $(say) CXX $<
	$(Q)$(CLANG) $(QEMU_CXXFLAGS) -MMD -MP -c $< -o $@
$(QEMU_DIR)/obj/%.S.o: %.S | deps-checked
	@mkdir -p $(dir $@); $(say) AS $<
	$(Q)$(CLANG) --target=x86_64-unknown-none-elf -fno-pic -c $< -o $@
$(QEMU_DIR)/harness-smram64.elf: $(QEMU_OBJS) Tools/Qemu/Harness.ld
	@$(say) LINK $@
	$(Q)$(LD_LLD) $(QEMU_LDFLAGS) --defsym=HarnessInSmram=1 -o $@ $(QEMU_OBJS)
$(QEMU_DIR)/harness-smram.bin: $(QEMU_DIR)/harness-smram64.elf
	$(Q)$(OBJCOPY) -O binary $< $@
$(QEMU_DIR)/harness-smram.sym: $(QEMU_DIR)/harness-smram64.elf
	$(Q)$(NM) -n -C --defined-only $< >$@
$(QEMU_DIR)/obj/$(QEMU_COPY_SRC).o: $(QEMU_COPY_SRC) $(QEMU_DIR)/harness-smram.bin $(QEMU_DIR)/harness-smram.sym
	@mkdir -p $(dir $@); $(say) AS $<
	$(Q)$(CLANG) --target=x86_64-unknown-none-elf -fno-pic -DSMRAM_COPY='"$(QEMU_DIR)/harness-smram.bin"' \
	  -DSMRAM_COPY_SYMBOLS='"$(QEMU_DIR)/harness-smram.sym"' -c $< -o $@
$(QEMU_DIR)/harness64.elf: $(QEMU_OBJS) $(QEMU_DIR)/obj/$(QEMU_COPY_SRC).o Tools/Qemu/Harness.ld
	@$(say) LINK $@
	$(Q)$(LD_LLD) $(QEMU_LDFLAGS) -o $@ $(filter %.o,$^)
$(QEMU_HARNESS): $(QEMU_DIR)/harness64.elf
	$(Q)$(OBJCOPY) -O elf32-i386 $< $@
# The probe image of the harness's positive controls (not the product module), built
# like the firmware image, with its linker map for the reports' symbols.
QEMU_PROBE := $(QEMU_DIR)/probe.efi
$(QEMU_DIR)/probe/Probe.obj: Tools/Qemu/Probe/Probe.cpp $(FW_SETTINGS) | deps-checked
	@mkdir -p $(dir $@); $(say) CXX $<
	$(Q)$(CLANG) $(FW_CXXFLAGS) -ITools/Qemu/Probe -MMD -MP -c $< -o $@
$(QEMU_DIR)/probe/Intrinsics.obj: Cpu/X64/Intrinsics.S $(FW_SETTINGS) | deps-checked
	@mkdir -p $(dir $@); $(say) AS $<
	$(Q)$(CLANG) --target=x86_64-unknown-windows -c $< -o $@
$(QEMU_PROBE): $(QEMU_DIR)/probe/Probe.obj $(QEMU_DIR)/probe/Intrinsics.obj
	@$(say) LINK $@
	$(Q)$(LLD_LINK) $(FW_LDFLAGS) /MAP:$(QEMU_DIR)/probe.map /OUT:$@ $^
-include $(shell find $(QEMU_DIR) -name '*.d' 2>/dev/null)

# ---- host build (CMake) ----
$(HOST)/CMakeCache.txt: CMakeLists.txt | deps-checked
	@mkdir -p $(BUILD); $(say) CMAKE $(HOST)
	@$(call logged,cmake-configure,cmake -S . -B $(HOST) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVANTREL_FIRMWARE_DIR=$(abspath $(FW)) -DVANTREL_QEMU_HARNESS=$(abspath $(QEMU_HARNESS)))
	@touch $@  # CMake leaves an unchanged cache as it is

# The build tools are built first, so the two CMake builds never run in the same tree at once.
host: $(HOST)/CMakeCache.txt $(PACKAGE_TOOL)
	@$(say) BUILD "$(HOST) (front end, host builds, tests)"
	@$(call logged,cmake-build,cmake --build $(HOST) -j $(JOBS))

# The front end alone, with the host build it runs by default (after the build tools,
# for the same reason).
front: $(HOST)/CMakeCache.txt $(PACKAGE_TOOL)
	@$(say) BUILD $(HOST)/vantrel
	@$(call logged,cmake-front,cmake --build $(HOST) --target vantrel -j $(JOBS))

# ---- host tools the firmware build runs: the board tool and the packaging tool ----
# CMake decides whether they are up to date; what they write follows their time stamps
# (the board tool leaves an unchanged header alone).
ifeq ($(HOST_TOOLS),)
$(PACKAGE_TOOL) $(BOARD_TOOL) &: FORCE | $(HOST)/CMakeCache.txt
	@mkdir -p $(BUILD); $(call logged,cmake-tools,cmake --build $(HOST) --target vantrel-package vantrel-board)
endif
FORCE:

# ---- main job and tests ----
# Builds only what it runs: the image and the front end.
run: $(BOARD_DIR)/Vantrel.efi front
	@$(HOST)/vantrel boot --image $(BOARD_DIR)/Vantrel.efi

# The whole log goes to build/host/test-log.txt; the summary lists the failures with their output.
test: $(FW)/Vantrel.efi $(FW)/Vantrel.ffs $(FW)/Vantrel.fv $(FW)/Vantrel.debug.efi firmware-variants host $(QEMU_HARNESS) \
  $(QEMU_PROBE)
	@$(say) TEST "$(HOST) ($(JOBS) jobs)"
	@start=$$(date +%s); rc=0; \
	  (cd $(HOST) && ctest --output-on-failure -j $(JOBS) --output-junit $(abspath $(HOST))/test-results.xml \
	    >$(abspath $(HOST))/test-log.txt 2>&1) || rc=$$?; \
	  Tools/Build/test-summary.sh $(HOST)/test-results.xml $$(($$(date +%s) - start)); \
	  if [ -f $(ASAN)/test-results.xml ]; then \
	    Tools/Build/test-summary.sh --brief "$(SANITIZED_TITLE)" $(ASAN)/test-results.xml $$(cat $(ASAN)/test-seconds); \
	  fi; \
	  echo "logs: $(HOST)/test-log.txt, $(ASAN)/test-log.txt"; exit $$rc

# Instruction counts, sizes, formatter timing and line use; not part of the tests.
bench: firmware host
	@$(HOST)/vantrel-bench --image $(FW)/Vantrel.efi --ffs $(FW)/Vantrel.ffs --fv $(FW)/Vantrel.fv \
	  --out $(BUILD)/bench/figures.txt

clean:
	rm -rf $(BUILD)

include Tools/Build/Checks.mk

.PHONY: deps-checked
deps-checked:
	@Tools/Build/install-deps.sh
