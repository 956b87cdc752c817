#!/usr/bin/env bash
# Debugs the module at source level inside SMM: vantrel qemu --gdb runs gdb in batch mode
# on the harness's boot (commands in Tests/qemu-gdb.gdb), and the script checks what gdb
# showed against the source and against the harness's own report: the entry point stops
# in SMM at VantrelEntryPoint's first line, a backtrace in SmmHobLibConstructor shows the
# constructor chain up to the harness's call, finish out of the entry point gives 0, and
# after End of DXE mSmmHobLibHobList holds the SMM list the harness published.
#
#   qemu-gdb.sh SOURCE_DIR VANTREL
set -euo pipefail
src=$1
vantrel=$2
command -v gdb >/dev/null || { echo "gdb is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=Tests/checks.sh
. "$(dirname "$0")/checks.sh"
# The part of gdb's output between two markers.
part() { sed -n "/^== $1\$/,/^== /p" "$work/gdb.txt"; }
has() {  # what, text, fixed string
  if grep -qF -- "$3" <<<"$2"; then pass "$1: $3"; else fail "$1 lacks: $3"; fi
}

rc=0
(cd "$src" && timeout 120 "$vantrel" qemu --hob no-frequency --end-of-dxe --keep "$work" --gdb -- -batch \
  -x Tests/qemu-gdb.gdb) >"$work/gdb.txt" 2>&1 || rc=$?
cat "$work/gdb.txt"
[ "$rc" -eq 0 ] && pass "vantrel qemu --gdb exit status 0" || fail "vantrel qemu --gdb exit status $rc"

has "stop" "$(cat "$work/gdb.txt")" "vantrel: stopped at the module's entry point, inside SMM"
has "the entry point" "$(sed -n '/^vantrel: the module is loaded/,/^== entry$/p' "$work/gdb.txt")" \
  ", ImageEntryPoint (ImageHandle=0x800000, SystemTable=0x800010) at Driver/AutoGen.cpp:"
has "the entry point" "$(part entry)" "SMM=1"
has "the entry point" "$(sed -n '/^vantrel: the module is loaded/,/^== entry$/p' "$work/gdb.txt")" \
  "vantrel: the module is loaded at $(sed -n 's/^image: .*, loaded at \(0x[0-9a-f]*\),.*/\1/p' "$work/debug.txt");"

# The chain: the constructor, the constructor list, the image entry point, the harness.
chain=$(part constructor | grep '^#' | sed -E 's/^(#[0-9]+) +(0x[0-9a-f]+ in )?([A-Za-z_0-9]+) .*/\1 \3/' | tr '\n' ' ')
expect_chain="#0 SmmHobLibConstructor #1 RunLibraryConstructors #2 ImageEntryPoint #3 HarnessCallMsAbi #4 0x0000000000000000 "
[ "$chain" = "$expect_chain" ] && pass "constructor chain: $chain" || fail "constructor chain: got '$chain', want '$expect_chain'"
# Optimised across the module at link time, arguments a routine never reads have no
# location, at its entry as later.
has "constructor frame" "$(part constructor)" "#0  SmmHobLibConstructor (ImageHandle=<optimized out>, SystemTable=<optimized out>) at Library/SmmHobLib/SmmHobLib.cpp:"

# VantrelEntryPoint's first line: the BEGIN message.
line=$(grep -n '"\[%a\] %a BEGIN\\n", "VANTREL"' "$src/Driver/Vantrel.cpp" | cut -d: -f1)
has "driver entry" "$(part 'driver entry')" "VantrelEntryPoint (ImageHandle=<optimized out>, SystemTable=<optimized out>) at Driver/Vantrel.cpp:$line"
has "driver entry" "$(part 'driver entry')" "SMM=1"
has "finish" "$(part 'driver entry')" "Value returned is \$2 = 0"

uefi_list=$(sed -n 's/^hob: uefi list \(0x[0-9a-f]*\), smm list \(0x[0-9a-f]*\),.*/\1/p' "$work/debug.txt")
smm_list=$(sed -n 's/^hob: uefi list \(0x[0-9a-f]*\), smm list \(0x[0-9a-f]*\),.*/\2/p' "$work/debug.txt")
[ -n "$smm_list" ] && [ "$smm_list" != "$uefi_list" ] && pass "the harness published lists $uefi_list and $smm_list" ||
  fail "no HOB lists in the harness's report"
has "before End of DXE" "$(part 'driver entry')" "\$1 = (VOID *) $uefi_list"
# The notification's first line, and the next.
notify_line=$(awk '/^EFI_STATUS EFIAPI SmmHobLibEndOfDxeNotify\(/ {f = 1} f && /mSmmHobLibHobList = nullptr;/ {print NR; exit}' \
  "$src/Library/SmmHobLib/SmmHobLib.cpp")
has "End of DXE" "$(part 'end of dxe')" "SmmHobLibEndOfDxeNotify (Protocol=<optimized out>, Interface=<optimized out>, Handle=<optimized out>) at Library/SmmHobLib/SmmHobLib.cpp:$notify_line"
has "next" "$(part 'end of dxe')" "$((notify_line + 1))	$(sed -n "$((notify_line + 1))p" "$src/Library/SmmHobLib/SmmHobLib.cpp")"
has "after End of DXE" "$(part 'end of dxe')" "\$4 = (VOID *) $smm_list"
has "the run's end" "$(cat "$work/gdb.txt")" "status: Success (0x0)"
has "the run's end" "$(cat "$work/gdb.txt")" "  | end-of-dxe: install Success, 1 notification(s) called, all returned Success"

finish "qemu-gdb"
