#!/usr/bin/env bash
# How make takes a board: a BOARD that is not a plain NAME.conf path is refused before
# anything runs, another board's outputs go to their own directory, and a bad board
# file makes the board tool fail (which stops make) naming file, line and key, with no
# header written.
#
#   board-build.sh SOURCE_DIR BOARD_TOOL
set -euo pipefail
src=$1
tool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok - $1"; }
fail() { failed=$((failed + 1)); echo "not ok - $1"; }

# make -n parses the Makefile and prints the recipes without running one.
refused() {  # BOARD, expected message
  local out rc=0
  out=$(make -n -C "$src" BUILD="$work/build" firmware BOARD="$1" 2>&1) || rc=$?
  if [ "$rc" -ne 0 ] && grep -qF -- "$2" <<<"$out"; then pass "BOARD='$1' refused: $2"; else fail "BOARD='$1': rc $rc, $out"; fi
}
refused 'boards/a b.conf' "BOARD: one board file, NAME.conf"
refused 'boards/x;touch-pwned.conf' "has characters other than letters, digits"
refused 'boards/$(shell touch pwned).conf' '(got '\''boards/$(shell touch pwned).conf'\'')'
refused 'boards/$(x).conf' "has characters other than letters, digits"
refused 'boards/default.txt' "is not a NAME.conf file"
refused 'boards/x.y.conf' "the board name 'x.y' has characters other than"
[ ! -e "$src/pwned" ] && [ ! -e "$src/boards/pwned" ] && pass "no command ran" || fail "a command in BOARD ran"

out=$(make -n -C "$src" BUILD="$work/build" firmware BOARD=Tests/Boards/platform.conf 2>&1)
for want in "--board Tests/Boards/platform.conf --header $work/build/firmware/boards/platform/board/BoardSettings.h" \
  "/OUT:$work/build/firmware/boards/platform/Vantrel.efi" "--ffs $work/build/firmware/boards/platform/Vantrel.ffs" \
  "--fv $work/build/firmware/boards/platform/Vantrel.fv"; do
  if grep -qF -- "$want" <<<"$out"; then pass "another board: $want"; else fail "another board lacks '$want'"; fi
done
if grep -q -- "-I$work/build/firmware/board " <<<"$out"; then fail "another board compiled with the default settings"; else pass "another board's objects use its own settings"; fi

printf 'PcdDebugPropertyMask = 0x1F\nPcdAcpiIoPortBaseAddress = 0x501\nPcdDebugPropertyMask = 0x1E\n' >"$work/bad.conf"
rc=0
out=$("$tool" --board "$work/bad.conf" --header "$work/BoardSettings.h" 2>&1) || rc=$?
expected="vantrel-board: $work/bad.conf:2: PcdAcpiIoPortBaseAddress: 0x501 is not a multiple of 0x4"
if [ "$rc" -eq 1 ] && grep -qF -- "$expected" <<<"$out" && grep -qF -- "$work/bad.conf:3: PcdDebugPropertyMask: duplicate key" <<<"$out"; then
  pass "bad board file refused: $out"
else
  fail "bad board file: rc $rc, $out"
fi
[ ! -e "$work/BoardSettings.h" ] && pass "no header written" || fail "a header was written for a bad board"

echo "board-build: $passed checks ok, $failed not ok"
[ "$failed" -eq 0 ]
