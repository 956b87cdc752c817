# Vantrel: build the SMM driver image, the host build and its simulator, run and test.
#
#   make run       build everything and boot the image on the simulated platform
#   make test      build everything and run every test
#   make firmware  build build/firmware/Vantrel.efi (and its firmware file and volume)
#   make bench     print the module's figures and write them to build/bench/figures.txt
#   make fuzz      run every fuzz target for FUZZ_SECONDS (default 60) each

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

FW_CXXFLAGS := --target=x86_64-unknown-windows -std=c++20 -Os -ffreestanding -nostdinc \
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -mno-red-zone -mgeneral-regs-only \
  -fno-stack-protector -fno-jump-tables -fshort-wchar -fno-ms-compatibility -fno-delayed-template-parsing \
  -Wall -Wextra -Werror -Wno-unused-parameter \
  -ffile-prefix-map=$(CURDIR)/= -IInclude -ICpu -ICpu/X64
FW_LDFLAGS := /NOLOGO /NODEFAULTLIB /MACHINE:X64 /ENTRY:ImageEntryPoint /SUBSYSTEM:EFI_BOOT_SERVICE_DRIVER \
  /DYNAMICBASE /HIGHENTROPYVA /NXCOMPAT /FIXED:NO /FILEALIGN:512 /OPT:REF /OPT:NOICF \
  /INCREMENTAL:NO /DEBUG:NONE /TIMESTAMP:0

# Image variants with other build-time settings, used by the tests.
#   name:defines
FW_VARIANTS := noassert:-DVANTREL_DEBUG_PROPERTY_MASK=0x1E \
  halt:-DVANTREL_DEBUG_PROPERTY_MASK=0x2F \
  leveldefault:-DVANTREL_DEBUG_LEVEL_DEFAULT=0x80000040U

.PHONY: all deps firmware firmware-variants host run test bench clean
all: firmware host

deps:
	@Tools/Build/install-deps.sh

# ---- firmware image ----
fw_obj = $(patsubst %,$(1)/obj/%.obj,$(FW_SRCS))

# Objects and images follow the flags here too: a changed setting rebuilds them.
$(FW)/obj/%.cpp.obj: %.cpp Makefile | deps-checked
	@mkdir -p $(dir $@)
	$(CLANG) $(FW_CXXFLAGS) -MMD -MP -c $< -o $@
$(FW)/obj/%.S.obj: %.S Makefile | deps-checked
	@mkdir -p $(dir $@)
	$(CLANG) --target=x86_64-unknown-windows -c $< -o $@

$(FW)/Vantrel.efi: $(call fw_obj,$(FW)) Makefile
	$(LLD_LINK) $(FW_LDFLAGS) /MAP:$(FW)/Vantrel.map /OUT:$@ $(sort $(filter %.obj,$^))

define fw_variant
$(FW)/variants/$(1)/obj/%.cpp.obj: %.cpp Makefile | deps-checked
	@mkdir -p $$(dir $$@)
	$(CLANG) $(FW_CXXFLAGS) $(2) -MMD -MP -c $$< -o $$@
$(FW)/variants/$(1)/obj/%.S.obj: %.S Makefile | deps-checked
	@mkdir -p $$(dir $$@)
	$(CLANG) --target=x86_64-unknown-windows -c $$< -o $$@
$(FW)/variants/Vantrel-$(1).efi: $(call fw_obj,$(FW)/variants/$(1)) Makefile
	$(LLD_LINK) $(FW_LDFLAGS) /MAP:$(FW)/variants/Vantrel-$(1).map /OUT:$$@ $$(sort $$(filter %.obj,$$^))
endef
$(foreach v,$(FW_VARIANTS),$(eval $(call fw_variant,$(word 1,$(subst :, ,$(v))),$(subst $(word 1,$(subst :, ,$(v))):,,$(v)))))
FW_VARIANT_IMAGES := $(foreach v,$(FW_VARIANTS),$(FW)/variants/Vantrel-$(word 1,$(subst :, ,$(v))).efi)

-include $(shell find $(FW) -name '*.d' 2>/dev/null)

firmware: $(FW)/Vantrel.efi $(FW)/Vantrel.ffs $(FW)/Vantrel.fv
firmware-variants: $(FW_VARIANT_IMAGES)

# ---- QEMU harness: boots on q35 by multiboot and plays the firmware core for the image ----
# Freestanding 64-bit code, handed to QEMU as the 32-bit ELF its multiboot loader wants.
# The same objects are linked twice (Tools/Qemu/Harness.ld): at 1 MiB, and at its SMRAM
# address for the copy that SMIs run in TSEG; the first link carries the second's bytes
# and symbol list (SmramCopy.S).
QEMU_DIR := $(BUILD)/qemu
QEMU_HARNESS := $(QEMU_DIR)/harness.elf
QEMU_COPY_SRC := Tools/Qemu/SmramCopy.S
QEMU_SRCS := $(filter-out $(QEMU_COPY_SRC),$(sort $(wildcard Tools/Qemu/*.cpp Tools/Qemu/*.S)))
QEMU_OBJS := $(patsubst %,$(QEMU_DIR)/obj/%.o,$(QEMU_SRCS))
QEMU_LDFLAGS := -T Tools/Qemu/Harness.ld -nostdlib -static --no-pie -z max-page-size=4096
QEMU_CXXFLAGS := --target=x86_64-unknown-none-elf -std=c++20 -O2 -ffreestanding -nostdinc -fno-exceptions \
  -fno-rtti -fno-threadsafe-statics -mno-red-zone -mgeneral-regs-only -fno-stack-protector -fno-pic -fno-pie \
  -Wall -Wextra -Werror -Wno-unused-parameter -ffile-prefix-map=$(CURDIR)/= -IInclude

$(QEMU_DIR)/obj/%.cpp.o: %.cpp | deps-checked
	@mkdir -p $(dir $@)
	$(CLANG) $(QEMU_CXXFLAGS) -MMD -MP -c $< -o $@
$(QEMU_DIR)/obj/%.S.o: %.S | deps-checked
	@mkdir -p $(dir $@)
	$(CLANG) --target=x86_64-unknown-none-elf -fno-pic -c $< -o $@
$(QEMU_DIR)/harness-smram64.elf: $(QEMU_OBJS) Tools/Qemu/Harness.ld
	$(LD_LLD) $(QEMU_LDFLAGS) --defsym=HarnessInSmram=1 -o $@ $(QEMU_OBJS)
$(QEMU_DIR)/harness-smram.bin: $(QEMU_DIR)/harness-smram64.elf
	$(OBJCOPY) -O binary $< $@
$(QEMU_DIR)/harness-smram.sym: $(QEMU_DIR)/harness-smram64.elf
	$(NM) -n -C --defined-only $< >$@
$(QEMU_DIR)/obj/$(QEMU_COPY_SRC).o: $(QEMU_COPY_SRC) $(QEMU_DIR)/harness-smram.bin $(QEMU_DIR)/harness-smram.sym
	@mkdir -p $(dir $@)
	$(CLANG) --target=x86_64-unknown-none-elf -fno-pic -DSMRAM_COPY='"$(QEMU_DIR)/harness-smram.bin"' \
	  -DSMRAM_COPY_SYMBOLS='"$(QEMU_DIR)/harness-smram.sym"' -c $< -o $@
$(QEMU_DIR)/harness64.elf: $(QEMU_OBJS) $(QEMU_DIR)/obj/$(QEMU_COPY_SRC).o Tools/Qemu/Harness.ld
	$(LD_LLD) $(QEMU_LDFLAGS) -o $@ $(filter %.o,$^)
$(QEMU_HARNESS): $(QEMU_DIR)/harness64.elf
	$(OBJCOPY) -O elf32-i386 $< $@
-include $(shell find $(QEMU_DIR) -name '*.d' 2>/dev/null)

# ---- host build (CMake) ----
$(HOST)/CMakeCache.txt: CMakeLists.txt | deps-checked
	cmake -S . -B $(HOST) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_FIRMWARE_DIR=$(abspath $(FW)) \
	  -DVANTREL_QEMU_HARNESS=$(abspath $(QEMU_HARNESS))

# The packaging tool is built first, so the two CMake builds never run in the same tree at once.
host: $(HOST)/CMakeCache.txt $(PACKAGE_TOOL)
	cmake --build $(HOST) -j $(JOBS)

# ---- firmware file and volume, written by the host packaging tool ----
# CMake decides whether the tool is up to date; the outputs follow its time stamp.
$(PACKAGE_TOOL): FORCE | $(HOST)/CMakeCache.txt
	cmake --build $(HOST) --target vantrel-package
$(FW)/Vantrel.ffs: $(FW)/Vantrel.efi $(PACKAGE_TOOL)
	$(PACKAGE_TOOL) --image $< --ffs $@
$(FW)/Vantrel.fv: $(FW)/Vantrel.efi $(PACKAGE_TOOL)
	$(PACKAGE_TOOL) --image $< --fv $@
FORCE:

# ---- main job and tests ----
run: firmware host
	$(HOST)/vantrel boot --image $(FW)/Vantrel.efi

test: firmware firmware-variants host $(QEMU_HARNESS)
	cd $(HOST) && ctest --output-on-failure -j $(JOBS)

# Instruction counts, sizes, formatter timing and line use; not part of the tests.
bench: firmware host
	$(HOST)/vantrel-bench --image $(FW)/Vantrel.efi --ffs $(FW)/Vantrel.ffs --fv $(FW)/Vantrel.fv \
	  --out $(BUILD)/bench/figures.txt

clean:
	rm -rf $(BUILD)

include Tools/Build/Checks.mk

.PHONY: deps-checked
deps-checked:
	@Tools/Build/install-deps.sh
