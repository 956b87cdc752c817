#!/usr/bin/env bash
# vantrel qemu: a boot of the default board and of a board whose primary UART is at 0x2E8
# prints the harness's report and both UARTs' text under their ports; vantrel boot's
# options the harness has no setting for are refused by name (exit 2); a hung module
# ends with exit 3 and what the UARTs received up to there. (The guides' commands, these
# among them, run as written in Docs.CommandsRun.)
#
#   qemu-command.sh CASE VANTREL FIRMWARE_DIR
#   CASE: boards, refusals, hang
set -euo pipefail
case=$1
vantrel=$2
firmware=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=Tests/checks.sh
. "$(dirname "$0")/checks.sh"
has() {  # what, file, fixed text (a whole line)
  if grep -qxF -- "$3" "$2"; then pass "$1: $3"; else fail "$1 lacks the line: $3"; fi
}
run() {  # output file, arguments...
  local out=$1 rc=0
  shift
  timeout 120 "$vantrel" qemu "$@" >"$out" 2>&1 || rc=$?
  echo "--- vantrel qemu $* (exit $rc)"
  cat "$out"
  status=$rc
}

# The four start-up lines under a UART's heading, in a report.
uart_text() {  # report, heading
  grep -A4 -xF -- "$2" "$1" | tail -n 4 | tr '\n' '/'
}
four_lines="  | [VANTREL] VantrelEntryPoint BEGIN/  | [XELOR_SMM] XelorSmm4v0EntryPoint BEGIN/  | [XELOR_SMM] XelorSmm4v0EntryPoint END (Success)/  | [VANTREL] VantrelEntryPoint END (Success)/"
CR=$'\r'

case "$case" in
  boards)
    run "$work/default.txt" --hob no-frequency --end-of-dxe --keep "$work/kept"
    expect "default board: exit status" "$status" 0
    has "default board" "$work/default.txt" "board: default (primary UART 0x3F8, ACPI I/O base 0x0500, PCI Express window 0x80000000)"
    has "default board" "$work/default.txt" "status: Success (0x0)"
    has "default board" "$work/default.txt" "  | command line: $(dirname "$firmware")/qemu/harness.elf hob=no-frequency end-of-dxe"
    has "default board" "$work/default.txt" "  | end-of-dxe: install Success, 1 notification(s) called, all returned Success"
    for uart in "UART primary 0x3F8: 168 bytes on the line" "UART secondary 0x2F8: 168 bytes on the line"; do
      expect "default board, $uart" "$(uart_text "$work/default.txt" "$uart")" "$four_lines"
    done
    expect "kept primary.txt" "$(cat "$work/kept/primary.txt")" "[VANTREL] VantrelEntryPoint BEGIN$CR
[XELOR_SMM] XelorSmm4v0EntryPoint BEGIN$CR
[XELOR_SMM] XelorSmm4v0EntryPoint END (Success)$CR
[VANTREL] VantrelEntryPoint END (Success)$CR"
    cmp -s "$work/kept/primary.txt" "$work/kept/secondary.txt" && pass "kept secondary.txt is the same text" ||
      fail "kept secondary.txt differs from primary.txt"
    grep -qx "done" "$work/kept/debug.txt" && pass "kept debug.txt is the whole report" || fail "kept debug.txt lacks done"

    run "$work/2e8.txt" --variant uart-2e8
    expect "primary at 0x2E8: exit status" "$status" 0
    has "primary at 0x2E8" "$work/2e8.txt" "board: uart-2e8 (primary UART 0x2E8, ACPI I/O base 0x0600, PCI Express window 0xE0000000)"
    for uart in "UART primary 0x2E8: 168 bytes on the line" "UART secondary 0x2F8: 168 bytes on the line"; do
      expect "primary at 0x2E8, $uart" "$(uart_text "$work/2e8.txt" "$uart")" "$four_lines"
    done
    # The harness reports the registers of the primary where the board puts it.
    has "primary at 0x2E8" "$work/2e8.txt" "  | uart 0x2e8: lcr 0x03 divisor 1 ier 0x00 mcr 0x00 iir 0xc1 lsr 0x60"
    ;;
  refusals)
    while IFS='|' read -r arguments message; do
      # shellcheck disable=SC2086
      run "$work/out.txt" $arguments
      expect "$arguments: exit status" "$status" 2
      has "$arguments" "$work/out.txt" "vantrel: ${message//FIRMWARE/$firmware}"
    done <<'EOF2'
--sio both|--sio: not on QEMU: the harness has no such setting (vantrel qemu --help lists the ones it has)
--trace|--trace: not on QEMU: the harness has no such setting (vantrel qemu --help lists the ones it has)
--fail SmmInstallProtocolInterface=EFI_DEVICE_ERROR|--fail: not on QEMU: the harness has no such setting (vantrel qemu --help lists the ones it has)
--hob none|--hob none: not on QEMU: the harness always publishes a HOB list; --hob no-frequency leaves the frequency HOB out, so that the module measures against the PM timer
--smm-hob no-frequency|--smm-hob no-frequency: on QEMU only none: the harness publishes a copy of the boot-time list
--rate 300|--rate: 300 is not one of 115200, 57600, 19200, 9600
--peek NoSuchGlobal|--peek: no symbol NoSuchGlobal in FIRMWARE/Vantrel.map
--variant nosuchboard|--variant: no build of a test board 'nosuchboard'
--frobnicate|unknown option '--frobnicate' (see vantrel qemu --help)
--end-of-dxe -- -batch|arguments after -- are gdb's: give --gdb
EOF2
    ;;
  hang)
    # The halt variant's assertion at End of DXE (no SMM HOB list) never returns.
    run "$work/out.txt" --variant halt --smm-hob none --end-of-dxe --timeout 5
    expect "hung module: exit status" "$status" 3
    has "hung module" "$work/out.txt" "the run could not complete: QEMU had not ended after 5 s: the module or the harness hangs"
    has "hung module" "$work/out.txt" "  | ASSERT [Vantrel] SmmHobLib(83): mSmmHobLibHobList != ((void *) 0)"
    has "hung module" "$work/out.txt" "UART primary 0x3F8: 235 bytes on the line"
    grep -q "^status:" "$work/out.txt" && fail "a status for a run that never ended" || pass "no status line"
    ;;
  *)
    echo "unknown case $case" >&2
    exit 2
    ;;
esac

finish "qemu-command $case"
