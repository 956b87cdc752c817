#!/usr/bin/env bash
# How make takes a board: a BOARD that is not a plain NAME.conf path is refused before
# anything runs, with every rule; another board's outputs go to their own directory; a
# bad board file makes the board tool fail (which stops make) naming file, line and key,
# with no header written; a board file that is missing or not a regular file is refused
# with the reason; and a board build is never stale, whatever the file's time stamp.
#
#   board-build.sh SOURCE_DIR BOARD_TOOL
set -euo pipefail
src=$1
tool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=Tests/checks.sh
. "$(dirname "$0")/checks.sh"

# make -n parses the Makefile and prints the recipes without running one.
refused() {  # BOARD, expected message
  local out rc=0
  out=$(make -n -C "$src" BUILD="$work/build" firmware BOARD="$1" 2>&1) || rc=$?
  if [ "$rc" -ne 0 ] && grep -qF -- "$2" <<<"$out"; then pass "BOARD='$1' refused: $2"; else fail "BOARD='$1': rc $rc, $out"; fi
}
rules="refused: BOARD is one board file, a path of letters, digits, '_', '-', '.' and '/' ending in NAME.conf, where NAME is letters, digits, '-' and '_' (at most 64, starting with a letter or digit)"
for board in 'boards/a b.conf' 'boards/x;touch-pwned.conf' 'boards/$(shell touch pwned).conf' 'boards/$(x).conf' \
  'boards/default.txt' 'boards/x.y.conf'; do
  refused "$board" "BOARD: '$board' $rules"
done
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

# The board tool reads only a regular file, and says why it cannot read another: refused
# input, exit 2, as for every tool (README, exit statuses).
mkdir "$work/dir.conf"
mkfifo "$work/fifo.conf"
for c in "dir.conf|is a directory, expected a board file" "fifo.conf|not a regular file (a pipe), expected a board file" \
  "none.conf|cannot open a board file: No such file or directory"; do
  rc=0
  out=$(timeout 10 "$tool" --check "$work/${c%%|*}" 2>&1) || rc=$?
  if [ "$rc" -eq 2 ] && [ "$out" = "vantrel-board: $work/${c%%|*}: ${c#*|}" ]; then pass "${c%%|*}: $out"; else fail "${c%%|*}: rc $rc, $out"; fi
done

# Real builds of boards into a scratch build directory, with this build's tools: make
# takes a missing board file to the board tool, which names it and the reason.
host=$(dirname "$tool")
# make would configure a tree older than CMakeLists.txt again, for the scratch build.
[ "$host/CMakeCache.txt" -nt "$src/CMakeLists.txt" ] || { echo "not ok - $host is not configured from $src/CMakeLists.txt; build it first"; exit 1; }
# The tools are taken as they are (HOST_TOOLS): nothing asks CMake about them while the
# suite runs.
build() { make -s -C "$src" -j4 BUILD="$work/build" HOST="$host" HOST_TOOLS="$host" firmware BOARD="$1" 2>&1; }
rc=0
out=$(build "$work/none/x.conf") || rc=$?
if [ "$rc" -ne 0 ] && grep -qF "vantrel-board: $work/none/x.conf: cannot open a board file: No such file or directory" <<<"$out"; then
  pass "a missing board file is reported by the board tool"
else
  fail "missing board file: rc $rc, $out"
fi

# Two boards of one name in two directories, the second older than the first's build (as
# cp -p, tar or rsync leave it), then the first again with new settings and an old time
# stamp: each build carries the settings of the file it was given.
mkdir -p "$work/a" "$work/b"
printf 'PcdSerialRegisterBase = 0x2E8\n' >"$work/a/x.conf"
printf 'PcdAcpiIoPortBaseAddress = 0x680\n' >"$work/b/x.conf"
touch -d '2001-01-01' "$work/b/x.conf"
carries() {  # board file, setting line that the outputs must carry, one they must not
  local out rc=0
  out=$(build "$1") || rc=$?
  local dir=$work/build/firmware/boards/x ok=1
  for f in Vantrel.efi Vantrel.ffs Vantrel.fv; do
    grep -qaF "$2" "$dir/$f" || ok=0
    ! grep -qaF "$3" "$dir/$f" || ok=0
  done
  if [ "$rc" -eq 0 ] && [ "$ok" = 1 ]; then pass "$1: the outputs carry '$2'"; else fail "$1: rc $rc, outputs lack '$2' or carry '$3': $out"; fi
}
carries "$work/a/x.conf" "PcdSerialRegisterBase = 0x2E8" "PcdAcpiIoPortBaseAddress = 0x680"
carries "$work/b/x.conf" "PcdAcpiIoPortBaseAddress = 0x680" "PcdSerialRegisterBase = 0x2E8"
printf 'PcdSerialRegisterBase = 0x2E8\nPcdSerialRegisterStride = 2\n' >"$work/a/x.conf"
touch -d '2001-01-01' "$work/a/x.conf"
carries "$work/a/x.conf" "PcdSerialRegisterStride = 2" "PcdAcpiIoPortBaseAddress = 0x680"

finish "board-build"
