#!/usr/bin/env bash
# Checks what `vantrel boot` shows a user: the report and the folded trace of one
# scenario against a golden copy (on the host build and the real image), the exit
# status of each kind of run, the JSON report parsed by jq, and the waveform dump
# decoded back into bytes by sigrok-cli's UART decoder at two rates.
#
#   front-end.sh CASE VANTREL GOLDEN_DIR FIRMWARE_DIR     CASE: golden, exit-status, json, vcd
#
# UPDATE=1 rewrites the golden file from the host build's output.
set -euo pipefail

case_name=$1
vantrel=$2
golden_dir=$3
firmware=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
pass() { echo "ok - $1"; }
fail() { failed=$((failed + 1)); echo "not ok - $1"; }
expect() {  # what, actual, expected
  if [ "$2" == "$3" ]; then pass "$1: $2"; else fail "$1: got '$2', want '$3'"; fi
}

# A rich scenario: 57600 bit/s, console level ERROR|INFO, a provider taking VERBOSE
# only, and a failing installation, so each sink admits some messages and filters others.
golden_args=(--rate 57600 --console-level 0x80000040 --provider --provider-mask 0x00400000
             --fail SmmInstallProtocolInterface=EFI_DEVICE_ERROR --trace)

# For the test summary: the engines this case runs the module on.
[ "$case_name" = golden ] && echo "[ engines  ] host image" || echo "[ engines  ] host"

case $case_name in
golden)
  golden=$golden_dir/boot-report-and-trace.txt
  "$vantrel" boot "${golden_args[@]}" >"$work/host.txt" || true
  if [ "${UPDATE:-0}" = 1 ]; then cp "$work/host.txt" "$golden"; fi
  if diff -u "$golden" "$work/host.txt"; then pass "host build matches $golden"; else fail "host build differs from $golden"; fi
  # The real image: the same report and trace, its figures aside.
  "$vantrel" boot "${golden_args[@]}" --image "$firmware/Vantrel.efi" >"$work/image.txt" || true
  if diff -u <(grep -v '^Vantrel on\|^figures:' "$golden") <(grep -v '^Vantrel on\|^figures:' "$work/image.txt"); then
    pass "emulated image matches $golden"
  else
    fail "emulated image differs from $golden"
  fi
  ;;

exit-status)
  # arguments | exit status | what the run is
  while IFS='|' read -r args want what; do
    args=$(echo $args) want=$(echo $want) what=$(echo $what)
    rc=0
    # shellcheck disable=SC2086
    "$vantrel" boot $args >"$work/out.txt" 2>&1 || rc=$?
    expect "$what (${args:-no options})" "$rc" "$want"
  done <<'TABLE'
                                                           | 0 | success
--fail SmmInstallProtocolInterface=EFI_DEVICE_ERROR        | 1 | the module returned an error
--fail SmmInstallProtocolInterface=EFI_WARN_UNKNOWN_GLYPH  | 1 | the module returned a warning
--fail GetTime=EFI_DEVICE_ERROR                            | 0 | a fault in a service never called
--no-such-option                                           | 2 | unknown option
--rate 1234                                                | 2 | bad setting value
--trace=nonsense                                           | 2 | unknown trace group
--image /nonexistent/Vantrel.efi                           | 2 | an image that cannot be booted
--variant halt --hob none                                  | 3 | the module hangs in its halt loop
TABLE
  # --help explains every setting value an option takes.
  "$vantrel" boot --help >"$work/help.txt"
  for value in inactive primary secondary both absent programmed lcr= divisor= stuck iir= no-frequency \
               noassert halt leveldefault raw; do
    grep -qE "^ {36}\(?$value" "$work/help.txt" && pass "--help explains $value" || fail "--help lacks $value"
  done
  for group in sio uart cmos pci timer services cpu other; do
    sed -n '/^  --trace/,/^  --vcd/p' "$work/help.txt" | grep -qw "$group" && pass "--help names trace group $group" ||
      fail "--help lacks trace group $group"
  done
  "$vantrel" boot --fail SmmInstallProtocolInterface=EFI_WARN_UNKNOWN_GLYPH >"$work/out.txt" || true
  expect "warning shown" "$(sed -n 's/^status: //p' "$work/out.txt")" "Warning Unknown Glyph (0x1): a warning"
  "$vantrel" boot --fail GetTime=EFI_DEVICE_ERROR --fail "SmmInstallProtocolInterface#2=Device Error" >"$work/out.txt"
  expect "notes on the unused faults" "$(grep '^note: ' "$work/out.txt")" \
    "note: --fail GetTime=Device Error had no effect: the module never called GetTime
note: --fail SmmInstallProtocolInterface#2=Device Error had no effect: the module called SmmInstallProtocolInterface only 1 time"
  ;;

json)
  command -v jq >/dev/null || { echo "jq is not installed (Tools/Build/install-deps.sh installs it)"; exit 1; }
  "$vantrel" boot --json >"$work/ok.json"
  "$vantrel" boot --json "${golden_args[@]}" >"$work/fail.json" || true
  jq -e . "$work/ok.json" >/dev/null && pass "the report is one JSON document" || fail "not JSON"
  expect "status" "$(jq -r '.status.name + " " + .status.value' "$work/ok.json")" "Success 0x0"
  expect "exit status" "$(jq '.exit_status' "$work/ok.json")" 0
  expect "database" "$(jq -c '[.database[].protocol]' "$work/ok.json")" '["gXelorSmm4v0ReadyProtocolGuid"]'
  expect "UARTs" "$(jq -c '[.uarts[] | [.name, .rate, .format]]' "$work/ok.json")" \
    '[["primary 0x3F8",115200,"8N1"],["secondary 0x2F8",115200,"8N1"]]'
  expect "primary text" "$(jq -r '.uarts[0].text' "$work/ok.json" | head -n 1)" $'[VANTREL] VantrelEntryPoint BEGIN\r'
  # The phases add up to the whole start-up.
  expect "time split" "$(jq '(.time.phases | map(.us) | add) - .time.total_us | fabs < 0.01' "$work/ok.json")" true
  expect "failed run" "$(jq -c '[.status.name, .status.error, .exit_status, (.database | length)]' "$work/fail.json")" \
    '["Device Error",true,1,1]'
  expect "settings" "$(jq -c '.settings | [.cmos_rate_byte, .rate, .console_level, .provider_mask, .platform_mode]' \
    "$work/fail.json")" '[2,57600,2147483712,4194304,0]'
  expect "console verdicts" "$(jq -c '[.messages[] | .console.admitted]' "$work/fail.json")" '[true,false,false,true,true]'
  "$vantrel" boot --json --variant halt --hob none >"$work/hung.json" || true
  expect "hung run" "$(jq -c '[.exit_status, (.stopped_in | startswith("CpuDeadLoop+")), (.time.total_us > 0)]' \
    "$work/hung.json")" '[3,true,true]'
  expect "provider verdicts" "$(jq -c '[.messages[] | .provider.admitted == .provider.received]' "$work/fail.json")" \
    '[true,true,true,true,true]'
  # --trace adds the trace as typed entries: part, register and service by name, fields as numbers.
  expect "typed trace" "$(jq -c '[.trace[] | select(.register == "CMOS_DATA" and .index == 111)][0] |
    [.kind, .part, .address, .value, .group]' "$work/fail.json")" '["io_read","cmos",113,2,"cmos"]'
  expect "service entries" "$(jq -c '[.trace[] | select(.service == "SmmInstallProtocolInterface")] | length' \
    "$work/fail.json")" 1
  expect "trace text" "$(jq -r '[.trace[] | select(.register == "THR")][0].text' "$work/fail.json")" \
    "primary 0x3F8 THR <- 0x5B '['"
  "$vantrel" boot --json --trace=uart >"$work/uart.json"
  expect "trace groups" "$(jq -c '[.trace[].group] | unique' "$work/uart.json")" '["uart"]'
  # A stopped run: what the UARTs received and where it stopped; figures of the image alone are null.
  expect "hung run's UARTs" "$(jq -r '.uarts[0].text' "$work/hung.json" | grep -c '^ASSERT \[Vantrel\] SmmHobLib')" 1
  expect "host figures" "$(jq -c '.figures | [.instructions, .peak_stack_bytes, .port_accesses > 0]' \
    "$work/hung.json")" '[null,null,true]'
  expect "completed run's host figures" "$(jq -c '.figures | [.instructions, .peak_stack_bytes]' "$work/ok.json")" \
    '[null,null]'
  if [ -n "$firmware" ]; then
    "$vantrel" boot --json --image "$firmware/Vantrel.efi" >"$work/image.json"
    expect "image figures" "$(jq -c '.figures | [(.instructions > 0), (.peak_stack_bytes > 0)]' "$work/image.json")" \
      '[true,true]'
  fi
  ;;

vcd)
  command -v sigrok-cli >/dev/null || { echo "sigrok-cli is not installed (Tools/Build/install-deps.sh installs it)"; exit 1; }
  for rate in 115200 9600; do
    "$vantrel" boot --rate "$rate" --vcd "$work/run.vcd" --json >"$work/run.json"
    for uart in 0 1; do
      signal=$([ $uart = 0 ] && echo primary_3f8_tx || echo secondary_2f8_tx)
      # What the UART put on its line, as hex bytes, against what the decoder read.
      want=$(jq -j ".uarts[$uart].text" "$work/run.json" | od -An -v -tx1 | tr -d ' \n' | tr a-f A-F)
      got=$(sigrok-cli -I vcd -i "$work/run.vcd" -P "uart:rx=$signal:baudrate=$rate" -A uart=rx-data |
            sed -n 's/^uart-1: //p' | tr -d '\n')
      if [ -n "$want" ] && [ "$got" == "$want" ]; then
        pass "$signal at $rate bit/s: sigrok-cli decodes the $((${#want} / 2)) bytes the UART sent"
      else
        fail "$signal at $rate bit/s: decoded '$got', want '$want'"
      fi
      [ $uart = 0 ] && primary=$want
    done
    # At another rate the decoder does not read the same bytes: the waveform has its rate.
    wrong=$([ "$rate" = 9600 ] && echo 115200 || echo 9600)
    got=$(sigrok-cli -I vcd -i "$work/run.vcd" -P "uart:rx=primary_3f8_tx:baudrate=$wrong" -A uart=rx-data |
          sed -n 's/^uart-1: //p' | tr -d '\n')
    [ "$got" != "$primary" ] && pass "decoded at $wrong bit/s it is not the text" || fail "decoded at the wrong rate"
  done
  ;;

*)
  echo "unknown case $case_name" >&2
  exit 2
  ;;
esac

echo "$failed failed"
[ "$failed" -eq 0 ]
