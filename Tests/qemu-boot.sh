#!/usr/bin/env bash
# Boots the real firmware image on QEMU's q35 machine (its 16550 UARTs, CMOS, ACPI PM
# timer, PCI and PCI Express window) under the bare-metal harness, which plays the
# firmware core, and checks what the module did: the returned status, the text on both
# UARTs, the marker protocol, the services it called, the frequency it measured, End of
# DXE. QEMU starts with its default legacy BIOS and no other firmware: -nodefaults leaves
# out the default network card and with it every option ROM.
#
# QEMU runs with -icount: the virtual clock, the PM timer and the TSC follow the guest's
# instruction count (one instruction per nanosecond, so the TSC runs at 1 GHz), not host
# time, so a stall of QEMU's thread never reaches a figure and every run is bit-identical.
#
#   qemu-boot.sh SCENARIO HARNESS FIRMWARE_DIR
#
# Scenarios: measured, frequency-hob, level-rate, smm-hob-missing.
set -euo pipefail

scenario=$1
harness=$2
firmware=$3
image=$firmware/Vantrel.efi
map=$firmware/Vantrel.map

for f in "$harness" "$image" "$map"; do
  [ -f "$f" ] || { echo "missing: $f (make builds it)" >&2; exit 1; }
done
command -v qemu-system-x86_64 >/dev/null || { echo "qemu-system-x86_64 is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# RVA of a module global, from the linker map ("Rva+Base" less the preferred base).
rva() {
  local base addr
  base=$(sed -n 's/^ *Preferred load address is \([0-9a-fA-F]*\).*/\1/p' "$map")
  addr=$(awk -v s="$1" '$2 == s { print $3; exit }' "$map")
  [ -n "$base" ] && [ -n "$addr" ] || { echo "no symbol $1 in $map" >&2; exit 1; }
  printf '0x%x' $((0x$addr - 0x$base))
}
frequency_rva=$(rva mPerformanceCounterFrequency)
hob_list_rva=$(rva mSmmHobLibHobList)

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok - $1"; }
fail() { failed=$((failed + 1)); echo "not ok - $1"; }
expect() {  # what, actual, expected
  if [ "$2" == "$3" ]; then pass "$1: $2"; else fail "$1: got '$2', want '$3'"; fi
}
# The first report line that starts with the prefix, without it.
field() { sed -n "s/^$1//p" "$work/debug.txt" | head -n 1; }
has_line() {
  if grep -qxF -- "$1" "$work/debug.txt"; then pass "report: $1"; else fail "report lacks: $1"; fi
}

boot() {
  rm -f "$work"/debug.txt "$work"/com1.txt "$work"/com2.txt
  local t0 t1 rc=0
  t0=$(date +%s%N)
  timeout 60 qemu-system-x86_64 -M q35 -m 128M -nodefaults -display none -no-reboot \
    -icount shift=0,align=off,sleep=off \
    -kernel "$harness" -append "$*" -initrd "$image" \
    -debugcon "file:$work/debug.txt" -serial "file:$work/com1.txt" -serial "file:$work/com2.txt" \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 </dev/null >"$work/qemu.txt" 2>&1 || rc=$?
  t1=$(date +%s%N)
  echo "--- harness report ($*)"
  cat "$work/debug.txt" 2>/dev/null || true
  echo "--- QEMU run: exit $rc, $(((t1 - t0) / 1000000)) ms wall"
  cat "$work/qemu.txt"
  touch "$work/com1.txt" "$work/com2.txt"
  # The harness exits through isa-debug-exit with 0 when it reached its report's end,
  # which QEMU turns into 1; a timeout gives 124, a triple fault 0.
  expect "QEMU exit status" "$rc" 1
}

# What every successful start leaves behind.
common_checks() {
  has_line "entry: status 0x0 (Success)"
  has_line "marker: present, interface NULL, handle new"
  has_line "unexpected calls: 0"
  has_line "abi violations: 0"
  has_line "GetCapabilities calls: 2"
  has_line "boot FreePool calls: 0"
  expect "SMM pool frees" "$(field 'smm pool: [0-9]* allocations, [0-9]* outstanding, ')" "0 bad frees"
  has_line "done"
}

# Both UARTs hold exactly the expected bytes.
consoles() {
  printf '%s' "$1" >"$work/expected.txt"
  for com in com1 com2; do
    if cmp -s "$work/expected.txt" "$work/$com.txt"; then
      pass "$com holds the expected $(wc -l <"$work/expected.txt") line(s)"
    else
      fail "$com differs from the expected text:"
      diff <(cat -A "$work/expected.txt") <(cat -A "$work/$com.txt") || true
    fi
  done
}

CR=$'\r'
four_lines="[VANTREL] VantrelEntryPoint BEGIN$CR
[XELOR_SMM] XelorSmm4v0EntryPoint BEGIN$CR
[XELOR_SMM] XelorSmm4v0EntryPoint END (Success)$CR
[VANTREL] VantrelEntryPoint END (Success)$CR
"

case "$scenario" in
  measured)
    # No frequency HOB: the module measures the TSC against QEMU's PM timer at 0x508.
    boot hob=no-frequency end-of-dxe "peek=mPerformanceCounterFrequency@$frequency_rva" "peek=mSmmHobLibHobList@$hob_list_rva"
    common_checks
    consoles "$four_lines"
    has_line "breakpoints: 0"
    has_line "uart 0x3f8: lcr 0x03 divisor 1 ier 0x00 mcr 0x00 iir 0xc1 lsr 0x60"
    has_line "uart 0x2f8: lcr 0x03 divisor 1 ier 0x00 mcr 0x00 iir 0xc1 lsr 0x60"

    # End of DXE re-points the cached HOB list from the UEFI table's list to the SMM table's.
    has_line "end-of-dxe: install Success, 1 notification(s) called, all returned Success"
    uefi_list=$(field 'hob: uefi list ' | cut -d, -f1)
    smm_list=$(field 'hob: uefi list 0x[0-9a-f]*, smm list ' | cut -d, -f1)
    expect "HOB list cached after the start" "$(field 'peek entry mSmmHobLibHobList = ' | cut -d' ' -f1)" "$uefi_list"
    expect "HOB list cached after End of DXE" "$(field 'peek end-of-dxe mSmmHobLibHobList = ' | cut -d' ' -f1)" "$smm_list"

    # Exact properties of the deterministic clock. The TSC counts virtual nanoseconds: the
    # harness's 50 ms reference gives 1 GHz within one poll of its loop (under 100 ns).
    reference=$(field 'tsc: harness reference ' | cut -d' ' -f1)
    if [ -n "$reference" ] && [ $(((reference > 1000000000 ? reference - 1000000000 : 1000000000 - reference) * 50)) -le 100000 ]; then
      pass "harness reference $reference Hz is 1 GHz within one poll"
    else
      fail "harness reference '${reference}' Hz is not 1 GHz within one poll"
    fi
    # The module's figure is 9861 times the TSC ticks of its window. The window opens after
    # the first count read and closes at the first read past target = count + 363 (bit 23
    # of target - count set), so it lasts from 363 ticks (count read at the end of its
    # tick) to 364 ticks plus one poll (read at the start); a tick is 1e9 / 3579545 ns.
    measured=$(field 'peek entry mPerformanceCounterFrequency = 0x[0-9a-f]* (' | tr -d ')')
    ticks=$((${measured:-0} / 9861))
    low=$((363 * 1000000000 / 3579545))
    high=$(((364 * 1000000000 + 3579544) / 3579545 + 100))
    echo "figures: module measured ${measured:-?} Hz = 9861 x $ticks TSC ticks; window bounds $low..$high ns;" \
      "harness reference ${reference:-?} Hz"
    expect "measured frequency is a multiple of 9861" "$((${measured:-1} % 9861))" 0
    if [ -n "$measured" ] && [ "$ticks" -ge "$low" ] && [ "$ticks" -le "$high" ]; then
      pass "measured window $ticks ns lies within $low..$high ns"
    else
      fail "measured window '$ticks' ns is outside $low..$high ns"
    fi
    ;;
  frequency-hob)
    # The frequency HOB's value is taken as it stands, without a measurement.
    boot hob=2500000000 "peek=mPerformanceCounterFrequency@$frequency_rva"
    common_checks
    consoles "$four_lines"
    has_line "breakpoints: 0"
    expect "frequency from the HOB" "$(field 'peek entry mPerformanceCounterFrequency = ')" "0x9502f900 (2500000000)"
    ;;
  level-rate)
    # CMOS admits DEBUG_ERROR and DEBUG_INFO only, and selects 9600 bit/s: the sub-entry's
    # DEBUG_VERBOSE lines stay off the console, and both UARTs get divisor 12.
    boot hob=2000000000 console-level=0x80000040 rate=9600
    common_checks
    consoles "[VANTREL] VantrelEntryPoint BEGIN$CR
[VANTREL] VantrelEntryPoint END (Success)$CR
"
    has_line "breakpoints: 0"
    has_line "cmos: level 0x80000040 (0x7A..0x7D), rate 0x06 (0x6F)"
    has_line "uart 0x3f8: lcr 0x03 divisor 12 ier 0x00 mcr 0x00 iir 0xc1 lsr 0x60"
    has_line "uart 0x2f8: lcr 0x03 divisor 12 ier 0x00 mcr 0x00 iir 0xc1 lsr 0x60"
    ;;
  smm-hob-missing)
    # End of DXE with no HOB list in the SMM configuration table: the notification asserts
    # (the line on both UARTs, then a breakpoint the harness continues from) and still
    # returns success, leaving the cache empty.
    boot hob=2000000000 smm-hob=none end-of-dxe "peek=mSmmHobLibHobList@$hob_list_rva"
    common_checks
    consoles "$four_lines""ASSERT [Vantrel] SmmHobLib(83): mSmmHobLibHobList != ((void *) 0)$CR
"
    has_line "breakpoints: 1"
    if grep -q '^breakpoint: rip 0x[0-9a-f]* (image rva 0x[0-9a-f]*)$' "$work/debug.txt"; then
      pass "the breakpoint was in the image"
    else
      fail "no breakpoint inside the image"
    fi
    has_line "end-of-dxe: install Success, 1 notification(s) called, all returned Success"
    expect "HOB list cached after End of DXE" "$(field 'peek end-of-dxe mSmmHobLibHobList = ')" "0x0 (0)"
    ;;
  *)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac

echo "qemu-boot $scenario: $passed checks ok, $failed not ok"
[ "$failed" -eq 0 ]
