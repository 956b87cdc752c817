#!/usr/bin/env bash
# Boots the real firmware image on QEMU's q35 machine (its 16550 UARTs, CMOS, ACPI PM
# timer, PCI and PCI Express window, SMM with TSEG) under the bare-metal harness, which
# plays the firmware core and runs the module in System Management Mode from locked TSEG,
# and checks what the module did: the returned status, the text on both UARTs, the marker
# protocol, the services it called, the frequency it measured, End of DXE on page tables
# that map only SMRAM. QEMU starts with its default legacy BIOS and no other firmware:
# -nodefaults leaves out the default network card and with it every option ROM.
#
# QEMU runs with -icount: the virtual clock, the PM timer and the TSC follow the guest's
# instruction count (one instruction per 8 ns of a clock whose TSC runs at 1 GHz), not
# host time, so a stall of QEMU's thread never reaches a figure and every run is
# bit-identical. A shift of 3 keeps a poll of the module's and the harness's timer loops
# under 100 ns, what the window checks allow, and lets the BIOS's waits pass in an
# eighth of the instructions.
#
#   qemu-boot.sh SCENARIO HARNESS FIRMWARE_DIR VANTREL
#
# Scenarios: measured, frequency-hob, level-rate, smm-hob-missing, smm-table-outside, the
# probe image's breaches probe-outside, probe-saved-boot-service, probe-write-own-code,
# probe-write-smm-core-code, probe-execute-pool, probe-null-read, probe-stack-overflow,
# and board, which boots the test board "platform"
# (Tests/Boards/platform.conf) whose ACPI I/O block and PCI Express window lie elsewhere:
# the harness takes them from the image's board record.
set -euo pipefail

scenario=$1
harness=$2
firmware=$3
vantrel=$4
[ "$scenario" = board ] && firmware=$firmware/variants/platform
image=$firmware/Vantrel.efi
map=$firmware/Vantrel.map

probe_image=$(dirname "$harness")/probe.efi
probe_map=$(dirname "$harness")/probe.map
probe_files=
case "$scenario" in probe-*) probe_files="$probe_image $probe_map" ;; esac
# shellcheck disable=SC2086 # the probe's two files, or none
for f in "$harness" "$image" "$map" "$vantrel" $probe_files; do
  [ -f "$f" ] || { echo "missing: $f (make builds it)" >&2; exit 1; }
done
command -v qemu-system-x86_64 >/dev/null || { echo "qemu-system-x86_64 is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# RVA of a module global, from the linker map beside the image.
frequency_rva=$("$vantrel" symbol mPerformanceCounterFrequency --image "$image")
hob_list_rva=$("$vantrel" symbol mSmmHobLibHobList --image "$image")
smst_rva=$("$vantrel" symbol gSmst --image "$image")

# shellcheck source=Tests/checks.sh
. "$(dirname "$0")/checks.sh"
# The first report line that starts with the prefix, without it.
field() { sed -n "s/^$1//p" "$work/debug.txt" | head -n 1; }
has_line() {
  if grep -qxF -- "$1" "$work/debug.txt"; then pass "report: $1"; else fail "report lacks: $1"; fi
}

# QEMU's exit status: the harness exits through isa-debug-exit with 0 when it reached its
# report's end, which QEMU turns into 1, and with 0x11 on a processor exception (35); a
# timeout gives 124, a triple fault 0.
exit_status=1
boot() {
  rm -f "$work"/debug.txt "$work"/primary.txt "$work"/secondary.txt
  local t0 t1 rc=0
  t0=$(date +%s%N)
  timeout 60 qemu-system-x86_64 -M q35,smm=on -smp 1 -m 128M -nodefaults -display none -no-reboot \
    -icount shift=3,align=off,sleep=off \
    -kernel "$harness" -append "$*" -initrd "$image,$map" \
    -debugcon "file:$work/debug.txt" -serial "file:$work/primary.txt" -serial "file:$work/secondary.txt" \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 </dev/null >"$work/qemu.txt" 2>&1 || rc=$?
  t1=$(date +%s%N)
  echo "--- harness report ($*)"
  cat "$work/debug.txt" 2>/dev/null || true
  echo "--- QEMU run: exit $rc, $(((t1 - t0) / 1000000)) ms wall"
  cat "$work/qemu.txt"
  touch "$work/primary.txt" "$work/secondary.txt"
  expect "QEMU exit status" "$rc" "$exit_status"
}

# A report address as a number, for range checks.
in_smram() {  # what, address
  local a=$(($2))
  if [ -n "$2" ] && [ "$a" -ge $((0x07800000)) ] && [ "$a" -lt $((0x08000000)) ]; then
    pass "$1 $2 lies in TSEG"
  else
    fail "$1 '$2' is not in TSEG 0x7800000..0x8000000"
  fi
}

# SMRAM set up, relocated and locked, the entry point called inside SMM from TSEG, and
# TSEG sealed from outside.
smm_checks() {
  local window
  window=$(field 'pcie window: ' | cut -d, -f1)
  has_line "smram: found: SMRAM 0x0a (G_SMRAME), ESMRAMC 0x38 (TSEG off)"
  has_line "smram: TSEG 0x7800000..0x8000000 (8 MiB at the top of low memory)"
  expect "the first SMI" "$(field 'smram: first SMI ran at ' | cut -d';' -f1)" "SMBASE 0xa0000, save-state revision 0x20064"
  smbase=$(field 'smram: first SMI ran at .* SMBASE now ' | cut -d, -f1)
  in_smram "relocated SMBASE" "$smbase"
  has_line "smram: locked: SMRAM 0x1a (G_SMRAME D_LCK), ESMRAMC 0x3d (T_EN, 8 MiB)"
  has_line "smram: lock holds: writes setting D_OPEN and clearing T_EN changed nothing"
  # Every SMI after the first entered at the relocated SMBASE, and the start ran all memory.
  expect "SMIs at the relocated SMBASE" "$(grep -c "^smi 0x0[2-5]: SMBASE $smbase," "$work/debug.txt")" \
    "$(grep -c '^smi 0x' "$work/debug.txt")"
  has_line "smi 0x02: SMBASE $smbase, interrupted rip $(field 'smi 0x02: SMBASE [0-9a-fx]*, interrupted rip ' | cut -d, -f1), page tables $(field 'smi 0x02: .*page tables ' | cut -d' ' -f1) (bootstrap, TSEG only)"
  in_smram "image base" "$(field 'image: [0-9]* bytes at 0x[0-9a-f]*, loaded at ' | cut -d, -f1)"
  expect "the entry point's SMI" "$(grep -m1 -e '^smi 0x02' -e '^entry: status' "$work/debug.txt" | cut -c1-8)" "smi 0x02"
  # Boot-time tables outside TSEG; the SMST, the protocol database and the pool inside.
  expect "boot-time tables" "$(field 'tables: system table 0x[0-9a-f]*, boot services 0x[0-9a-f]* ' | cut -d';' -f1)" "(outside SMRAM: yes)"
  in_smram "SMST" "$(field 'tables: .*; SMST ')"
  # Boot-time services are entered outside SMRAM, in the boot-services code page; SMM
  # services in TSEG.
  expect "the boot-time entry gBS->LocateProtocol" "$(field 'tables: gBS->LocateProtocol at ' | cut -d, -f1)" "0xc00250"
  in_smram "the SMM entry gSmst->SmmLocateProtocol" "$(field 'tables: gBS->LocateProtocol at .*, gSmst->SmmLocateProtocol at ')"
  # The SMM page tables by kind, from the start SMI on.
  has_line "smm: open page tables at $(field 'smm: open page tables at ' | cut -d: -f1): TSEG by kind; boot memory 0x1000..0x7800000 not executable, but the boot-services code 0xc00000..0xc01000, read-only; $window..$(printf '0x%x' $((window + 0x10000000))) not executable; page 0 unmapped"
  expect "SMI 0x03 page tables" "$(field 'smi 0x03: .*page tables 0x[0-9a-f]* ')" "(open)"
  in_smram "the marker's handle" "$(field 'call: gSmst->SmmInstallProtocolInterface(&Handle=NULL, gXelorSmm4v0ReadyProtocolGuid, NATIVE, NULL) -> Success, handle ')"
  in_smram "the SMM pool allocation" "$(field 'call: gSmst->SmmAllocatePool(type 6, 32) -> Success, ')"
  has_line "smram: outside SMM, TSEG reads all-ones (8186 words: one per page, the image's 0x7a00000..0x7a06000 whole)"
  has_line "smram: outside SMM, zeros written over those words; they still read all-ones"
  expect "after the outside's writes" "$(field "smm: the module's SMRAM (0x7a00000..0x7e00000) " | cut -d' ' -f1-6)" \
    "is unchanged since the start SMI"
}

# End of DXE and the report ran on page tables that map only TSEG and the window page.
sealed_checks() {  # [the PCI Express window's base, default 0x80000000]
  local window=${1:-0x80000000}
  has_line "smm: sealed page tables at $(field 'smm: sealed page tables at ' | cut -d' ' -f1) map 0x7800000..0x8000000 and $window..$(printf '0x%x' $((window + 0x1000))) (read-only), nothing else"
  for smi in 0x04 0x05; do
    expect "SMI $smi page tables" "$(field "smi $smi: .*page tables 0x[0-9a-f]* ")" "(sealed)"
  done
}

# What every successful start leaves behind.
common_checks() {
  smm_checks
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
  for uart in primary secondary; do
    if cmp -s "$work/expected.txt" "$work/$uart.txt"; then
      pass "$uart holds the expected $(wc -l <"$work/expected.txt") line(s)"
    else
      fail "$uart differs from the expected text:"
      diff <(cat -A "$work/expected.txt") <(cat -A "$work/$uart.txt") || true
    fi
  done
}

# Exact properties of the deterministic clock. The TSC counts virtual nanoseconds: the
# harness's 50 ms reference gives 1 GHz within one poll of its loop (under 100 ns, a
# dozen instructions).
measured_checks() {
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
}

# The probe image (Tools/Qemu/Probe) in the module's place performs one breach: it must be
# reported as named, by vector 14, error code, address and where it lies, the faulting
# instruction and, for a fetch, the caller, in the SMI it was due in (0x02, the entry
# point's, or 0x04, End of DXE's); then, with protections=off, the same boot
# must run to its end with nothing noticed, which proves the protection.
# TARGET in the address stands for what probe_aim names (probe_target).
probe_case() {  # case, SMI, error code, "address (kind, access), place", instruction, [caller]
  local image_was=$image map_was=$map
  image=$probe_image map=$probe_map
  exit_status=35
  boot hob=2000000000 end-of-dxe "probe=$1"
  expect "$1: the SMI it faulted in" "$(grep -e '^smi 0x' -e '^fault:' "$work/debug.txt" | grep -m1 -B1 '^fault:' | head -n1 | cut -c1-8)" "smi $2"
  has_line "fault: vector 14 (page fault), error code $3, inside SMM"
  has_line "fault: address ${4/TARGET/$(probe_target "${probe_aim:-}")}"
  expect "$1: faulting instruction" "$(field 'fault: instruction ' | sed -E 's/^0x[0-9a-f]+, (image|harness)/\1/; s/\+0x[0-9a-f]+$/+N/')" "$5"
  if [ -n "${6:-}" ]; then
    expect "$1: the caller" "$(field 'fault: called from 0x[0-9a-f]* (the return address), ' | sed 's/+0x[0-9a-f]*$/+N/')" "$6"
  fi
  for line in "probe: nothing stopped it" "done"; do
    if grep -q "^$line" "$work/debug.txt"; then fail "$1: the run went on past the fault: $line"; else pass "$1: no '$line' after the fault"; fi
  done
  exit_status=1
  boot hob=2000000000 end-of-dxe "probe=$1" protections=off
  has_line "smm: protections off: every SMI runs on the map of all memory, writable and executable"
  has_line "probe: nothing stopped it"
  has_line "done"
  expect "$1 unprotected: fault lines" "$(grep -c '^fault:' "$work/debug.txt")" 0
  image=$image_was map=$map_was
}
# What the probe said it aimed at: "its own code", "gSmst->SmmLocateProtocol", or the guard
# page's address the fault must name (checked to lie in the SMI stack's guard page).
probe_target() {
  case "$1" in
    guard)
      local guard address
      guard=$(field 'smm: guard pages ' | cut -d' ' -f1)
      address=$(field 'fault: address ' | cut -d' ' -f1)
      if [ -n "$address" ] && [ $((address)) -ge $((guard)) ] && [ $((address)) -lt $((guard + 0x1000)) ]; then
        echo "$address"
      else
        echo "(not in the guard page $guard: $address)"
      fi
      ;;
    *) field "probe: writing back a byte of $1 at " ;;
  esac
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
    boot hob=no-frequency end-of-dxe "peek=mPerformanceCounterFrequency@$frequency_rva" "peek=mSmmHobLibHobList@$hob_list_rva" \
      "peek=gSmst@$smst_rva"
    common_checks
    sealed_checks
    consoles "$four_lines"
    has_line "breakpoints: 0"
    has_line "board: no board record, the default board's settings"
    has_line "pm timer: base 0x500, port 0x508 counting"
    has_line "uart 0x3f8: lcr 0x03 divisor 1 ier 0x00 mcr 0x00 iir 0xc1 lsr 0x60"
    has_line "uart 0x2f8: lcr 0x03 divisor 1 ier 0x00 mcr 0x00 iir 0xc1 lsr 0x60"

    # End of DXE re-points the cached HOB list from the UEFI table's list to the SMM table's.
    has_line "end-of-dxe: install Success, 1 notification(s) called, all returned Success"
    uefi_list=$(field 'hob: uefi list ' | cut -d, -f1)
    smm_list=$(field 'hob: uefi list 0x[0-9a-f]*, smm list ' | cut -d, -f1)
    expect "HOB list cached after the start" "$(field 'peek entry mSmmHobLibHobList = ' | cut -d' ' -f1)" "$uefi_list"
    expect "HOB list cached after End of DXE" "$(field 'peek end-of-dxe mSmmHobLibHobList = ' | cut -d' ' -f1)" "$smm_list"
    # Read inside the sealed SMI: the module's globals point into SMRAM only.
    in_smram "HOB list cached after End of DXE" "$smm_list"
    expect "gSmst after End of DXE" "$(field 'peek end-of-dxe gSmst = ' | cut -d' ' -f1)" "$(field 'tables: .*; SMST ')"

    measured_checks
    ;;
  board)
    # The record moves the PM timer to 0x688 and the window to 0xC0000000; the module
    # measures against that timer and reads the platform mode through that window, also
    # in the End-of-DXE SMI, whose page tables map only that window's first page.
    boot hob=no-frequency end-of-dxe "peek=mPerformanceCounterFrequency@$frequency_rva" \
      "peek=PcdPciExpressBaseAddress@$("$vantrel" symbol PcdPciExpressBaseAddress --image "$image")"
    common_checks
    sealed_checks 0xc0000000
    consoles "$four_lines"
    has_line "breakpoints: 0"
    has_line "board: from the image's board record, ACPI I/O base 0x680, PCI Express window 0xc0000000"
    has_line "pm timer: base 0x680, port 0x688 counting"
    expect "PCI Express window" "$(field 'pcie window: ' | cut -d, -f1)" "0xc0000000"
    expect "the module's window base" "$(field 'peek entry PcdPciExpressBaseAddress = ')" "0xc0000000 (3221225472)"
    measured_checks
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
    sealed_checks
    consoles "$four_lines""ASSERT [Vantrel] SmmHobLib(83): mSmmHobLibHobList != ((void *) 0)$CR
"
    has_line "breakpoints: 1"
    if grep -q '^breakpoint: rip 0x[0-9a-f]* (image rva 0x[0-9a-f]*)$' "$work/debug.txt"; then
      pass "the breakpoint was in the image"
    else
      fail "no breakpoint inside the image"
    fi
    # The breakpoint instruction is inlined into DebugAssert: the site is that routine.
    expect "the breakpoint's site" "$(field 'breakpoint: at ' | sed 's/+0x[0-9a-f]*/+N/g')" \
      "image DebugAssert+N"
    has_line "end-of-dxe: install Success, 1 notification(s) called, all returned Success"
    expect "HOB list cached after End of DXE" "$(field 'peek end-of-dxe mSmmHobLibHobList = ')" "0x0 (0)"
    ;;
  probe-outside)
    # The sealed End-of-DXE tables: a read, a write and a fetch outside SMRAM.
    probe_case read-outside 0x04 0x0 "0x800010 (not mapped, read), outside every image" "image ProbeRead+N"
    probe_case write-outside 0x04 0x2 "0x800010 (not mapped, write), outside every image" "image ProbeWrite+N"
    probe_case fetch-outside 0x04 0x10 "0x800024 (not mapped, fetch), outside every image" \
      "0x800024, outside every image" "image ProbeEndOfDxe+N"
    ;;
  probe-saved-boot-service)
    # A call after End of DXE through gBS->LocateProtocol saved by the entry point: the
    # boot-services code it enters lies outside SMRAM.
    probe_case saved-boot-service 0x04 0x10 "0xc00250 (not mapped, fetch), boot-services code (gBS->LocateProtocol)" \
      "0xc00250, boot-services code (gBS->LocateProtocol)" "image ProbeEndOfDxe+N"
    ;;
  probe-write-own-code)
    probe_aim='its own code' probe_case write-own-code 0x02 0x3 "TARGET (protection, write), image ProbeEndOfDxe+0x0" \
      "image ProbeWriteBack+N"
    ;;
  probe-write-smm-core-code)
    probe_aim='gSmst->SmmLocateProtocol' probe_case write-smm-core-code 0x02 0x3 \
      "TARGET (protection, write), harness vantrel::qemu::ServiceEntry<73u>+0x0 (gSmst->SmmLocateProtocol)" \
      "image ProbeWriteBack+N"
    ;;
  probe-execute-pool)
    probe_case execute-pool 0x02 0x11 "0x7c00000 (protection, fetch), the SMM pool" "0x7c00000, the SMM pool" \
      "image ImageEntryPoint+N"
    ;;
  probe-null-read)
    probe_case null-read 0x02 0x0 "0x0 (not mapped, read), page 0" "image ProbeRead+N"
    ;;
  probe-stack-overflow)
    # The fault on the guard page is taken on the exception stack, so it is reported.
    probe_aim=guard probe_case stack-overflow 0x02 0x2 "TARGET (not mapped, write), the guard page below the SMI stack" \
      "image ProbeRecurse+N"
    ;;
  smm-table-outside)
    # The SMST's configuration table lies outside SMRAM: the End-of-DXE notification reads
    # no entry of it (on the sealed page tables a read would fault), reports line 83 and
    # leaves the cache empty.
    boot hob=2000000000 end-of-dxe smm-config=outside "peek=mSmmHobLibHobList@$hob_list_rva"
    common_checks
    sealed_checks
    field "tables: the SMST's configuration table moved outside SMRAM, to " | grep -q . &&
      pass "the table was moved outside SMRAM" || fail "the table was not moved outside SMRAM"
    consoles "$four_lines""ASSERT [Vantrel] SmmHobLib(83): mSmmHobLibHobList != ((void *) 0)$CR
"
    if grep -q '^fault: ' "$work/debug.txt"; then fail "the module faulted: $(field 'fault: ')"; else pass "no fault"; fi
    has_line "end-of-dxe: install Success, 1 notification(s) called, all returned Success"
    expect "HOB list cached after End of DXE" "$(field 'peek end-of-dxe mSmmHobLibHobList = ')" "0x0 (0)"
    ;;
  *)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac

finish "qemu-boot $scenario"
