// The board record a non-default board's image carries in its read-only data (nothing
// in the module reads it): text that starts with this line, then "board = NAME", then
// one "KEY = VALUE" line per setting, up to a zero byte. The board tool writes it; the
// tools and the QEMU harness find it by this line.
#pragma once

inline constexpr char BOARD_RECORD_SIGNATURE[] = "VANTREL BOARD RECORD 1\n";
