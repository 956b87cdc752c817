#!/usr/bin/env bash
# Two clean builds of the firmware image, in two different build directories, must give
# byte-identical images; so must the firmware file and volume written from them. Both
# use the board and packaging tools the suite was built with (HOST_TOOLS): what is
# built afresh is the image.
set -euo pipefail
src=$1
tool=$2
host=$(dirname "$tool")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for b in one two-with-a-longer-name; do
  make -s -C "$src" BUILD="$work/$b" HOST_TOOLS="$host" "$work/$b/firmware/Vantrel.efi" >/dev/null
  "$tool" --image "$work/$b/firmware/Vantrel.efi" --ffs "$work/$b/Vantrel.ffs" --fv "$work/$b/Vantrel.fv" >/dev/null
done
for f in firmware/Vantrel.efi Vantrel.ffs Vantrel.fv; do
  cmp "$work/one/$f" "$work/two-with-a-longer-name/$f"
  echo "identical: $f ($(stat -c %s "$work/one/$f") bytes)"
done
