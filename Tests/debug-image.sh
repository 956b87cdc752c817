#!/usr/bin/env bash
# The debug image is the release image with DWARF: .text, .rdata and .data byte for byte
# the release's (so what a debugger shows is what ships), the release image without any
# debug section, and the DWARF naming the release's own addresses: a function's start
# and a global's place are where the release's linker map puts them.
#
#   debug-image.sh FIRMWARE_DIR VANTREL
set -euo pipefail
firmware=$1
vantrel=$2
release=$firmware/Vantrel.efi
debug=$firmware/Vantrel.debug.efi
for f in "$release" "$debug"; do [ -f "$f" ] || { echo "missing: $f (make firmware builds it)" >&2; exit 1; }; done

# shellcheck source=Tests/checks.sh
. "$(dirname "$0")/checks.sh"

# A section's bytes as llvm-readobj dumps them, without the file's name.
dump() { llvm-readobj --hex-dump="$2" "$1" | sed -n '/^Hex dump of section/,$p'; }
for s in .text .rdata .data; do
  a=$(dump "$release" "$s")
  b=$(dump "$debug" "$s")
  if [ -n "$a" ] && [ "$a" = "$b" ]; then
    pass "$s identical ($(($(wc -l <<<"$a") - 1)) dump lines)"
  else
    fail "$s of the debug image differs from the release's"
    diff <(echo "$a") <(echo "$b") | head -5
  fi
done
names() { llvm-readobj --sections "$1" | sed -n 's/^ *Name: \([^ ]*\).*/\1/p' | tr '\n' ' '; }
expect "release sections" "$(names "$release")" ".text .rdata .data .reloc "
sections=$(names "$debug")
expect "the debug image's first sections" "${sections:0:26}" ".text .rdata .data .reloc "
for s in .debug_info .debug_line .debug_str; do
  if grep -qw -- "$s" <<<"$sections"; then pass "the debug image has $s"; else fail "the debug image lacks $s: $sections"; fi
done

# ImageBase + the map's RVA is where the DWARF must put each.
image_base=$(llvm-readobj --file-headers "$release" | sed -n 's/^ *ImageBase: //p')
for f in VantrelEntryPoint SmmHobLibConstructor SmmHobLibEndOfDxeNotify; do
  low=$(llvm-dwarfdump --name="$f" "$debug" | sed -n 's/.*DW_AT_low_pc\t(\(0x[0-9a-f]*\))/\1/p' | head -n 1)
  expect "$f starts at" "$(printf '0x%x' $((low)))" "$(printf '0x%x' $((image_base + $("$vantrel" symbol "$f" --image "$release"))))"
done
at=$(llvm-dwarfdump --name=mSmmHobLibHobList "$debug" | sed -n 's/.*DW_OP_addr \(0x[0-9a-f]*\).*/\1/p' | head -n 1)
expect "mSmmHobLibHobList lies at" "$(printf '0x%x' $((at)))" \
  "$(printf '0x%x' $((image_base + $("$vantrel" symbol mSmmHobLibHobList --image "$release"))))"
line=$(llvm-dwarfdump --name=VantrelEntryPoint "$debug" | sed -n 's/.*DW_AT_decl_file\t("\(.*\)")/\1/p' | head -n 1)
expect "VantrelEntryPoint's file" "${line##*/}" "Vantrel.cpp"

finish "debug-image"
