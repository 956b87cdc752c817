# How the firmware image is compiled and linked, and its variants, declared once: the
# Makefile includes this file; CMake reads it for the test fixture image (built like the
# firmware) and for the host build's variants. One assignment per name, continued with
# backslashes; paths and outputs are added by each build.
#
# -flto optimises across the module when it is linked (the image fits a 12 KiB volume);
# what the tests, the tools and the debugger name stays as it is, declared NAMED_FUNCTION
# or NAMED_VARIABLE (Include/Base.h).
#
# Code that runs once per start is compiled for size (FW_SIZE_CXXFLAGS, which follow and
# override the -Os); the message path that every message runs through many times, the
# formatter, the string length, the debug library and the serial port (FW_SPEED_SRCS),
# stays at -Os. Link-time optimisation keeps each function's own setting.

FW_TARGET_CXXFLAGS := --target=x86_64-unknown-windows -std=c++20 -Os -flto -ffreestanding -nostdinc \
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -mno-red-zone -mgeneral-regs-only \
  -fno-stack-protector -fno-jump-tables -fshort-wchar -fno-ms-compatibility -fno-delayed-template-parsing \
  -Wall -Wextra -Werror -Wno-unused-parameter
FW_SIZE_CXXFLAGS := -Oz
FW_SPEED_SRCS := Kit/PrintLib.cpp Kit/BaseLib.cpp Library/BaseDebugLibSerialPort/BaseDebugLibSerialPort.cpp \
  Library/SerialPort/SerialPort.cpp
FW_LDFLAGS := /NOLOGO /NODEFAULTLIB /MACHINE:X64 /ENTRY:ImageEntryPoint /SUBSYSTEM:EFI_BOOT_SERVICE_DRIVER \
  /DYNAMICBASE /HIGHENTROPYVA /NXCOMPAT /FIXED:NO /FILEALIGN:512 /OPT:REF /OPT:NOICF \
  /INCREMENTAL:NO /DEBUG:NONE /TIMESTAMP:0

# Image variants with other build-time settings, used by the tests: the test boards, each
# NAME with its board file Tests/Boards/NAME.conf.
FW_VARIANTS := halt haltbreak leveldefault noassert platform uart-2e8 uart-stride4
