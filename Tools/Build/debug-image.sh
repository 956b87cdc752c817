#!/usr/bin/env bash
# Writes the debug image: the release image with the DWARF sections of the debug link
# added, so that what a debugger is shown is exactly what ships.
#
#   debug-image.sh RELEASE DWARF_LINK OUT
#
# The debug link is the same sources compiled with DWARF and linked with /DEBUG:DWARF.
# Its code and data must be the release's byte for byte: .text and .data identical, and
# .rdata identical up to the release's end (the linker appends its debug directory
# there). Otherwise the DWARF would describe other code, and the image is refused.
set -euo pipefail
release=$1
dwarf=$2
out=$3
readobj=${READOBJ:-llvm-readobj}
objcopy=${OBJCOPY:-llvm-objcopy}

# "NAME VIRTUAL_SIZE FILE_OFFSET" per section.
sections() {
  "$readobj" --sections "$1" | awk '/^ *Name:/ {n = $2} /VirtualSize:/ {s = $2} /PointerToRawData:/ {print n, s, $2}'
}
bytes() { dd if="$1" iflag=skip_bytes,count_bytes skip=$(($2)) count=$(($3)) bs=64K status=none; }  # FILE OFFSET LENGTH
# The section's bytes, the first LENGTH of them if given.
section_bytes() {  # FILE NAME [LENGTH]
  local name size offset
  while read -r name size offset; do
    if [ "$name" = "$2" ]; then
      bytes "$1" "$offset" "${3:-$size}"
      return 0
    fi
  done < <(sections "$1")
  echo "debug-image: $1 has no section $2" >&2
  return 1
}
size_of() { sections "$1" | awk -v n="$2" '$1 == n {print $2}'; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for s in .text .rdata .data; do
  length=$(size_of "$release" "$s")
  section_bytes "$release" "$s" >"$work/release$s"
  section_bytes "$dwarf" "$s" "$length" >"$work/dwarf$s"
  if ! cmp -s "$work/release$s" "$work/dwarf$s"; then
    echo "debug-image: $s of $dwarf differs from $release's: the DWARF would describe other code" >&2
    exit 1
  fi
done
if [ "$(size_of "$release" .text)" != "$(size_of "$dwarf" .text)" ] ||
  [ "$(size_of "$release" .data)" != "$(size_of "$dwarf" .data)" ]; then
  echo "debug-image: the sections of $dwarf are not the size of $release's" >&2
  exit 1
fi

args=()
while read -r name size offset; do
  case $name in
    .debug_*)
      bytes "$dwarf" "$offset" "$size" >"$work/$name"
      args+=(--add-section "$name=$work/$name" --set-section-flags "$name=readonly,debug")
      ;;
  esac
done < <(sections "$dwarf")
[ ${#args[@]} -gt 0 ] || { echo "debug-image: $dwarf holds no DWARF sections" >&2; exit 1; }
"$objcopy" "${args[@]}" "$release" "$out.tmp"
mv "$out.tmp" "$out"
