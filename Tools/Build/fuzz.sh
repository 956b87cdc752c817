#!/usr/bin/env bash
# Runs each libFuzzer target for a while on its corpus under Tests/Fuzz/<target>/corpus,
# then merges what it found into a minimal corpus there. Failing inputs are written to
# <build>/findings/<target>/; copy each into Tests/Fuzz/<target>/regressions/ once the
# fault is fixed, so the test suite replays it.
#   fuzz.sh BUILD SECONDS TARGET...
set -uo pipefail
build=$1 seconds=$2
shift 2
root=$(cd "$(dirname "$0")/../.." && pwd)
fw=$root/build/firmware
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for target in "$@"; do
  corpus=$root/Tests/Fuzz/$target/corpus
  findings=$build/findings/$target
  mkdir -p "$corpus" "$findings"
  seeds=()
  case $target in
    pe-image) seeds=("$fw/Vantrel.efi" "$root/build/host/fixtures/EngineFixture.efi") ;;
    firmware-file) seeds=("$fw/Vantrel.ffs" "$fw/Vantrel.fv") ;;
  esac
  seed_dir=$(mktemp -d)
  for s in "${seeds[@]}"; do [ -f "$s" ] && cp "$s" "$seed_dir/"; done
  case $target in hob-walk | board) "$build/fuzz-seeds" "$target" "$seed_dir" || status=1 ;; esac
  log=$build/findings/$target.log
  echo "fuzz $target: ${seconds}s"
  start=$(date +%s)
  # A finding ends a run; the next one starts on the same corpus (the failing input is
  # not in it) with the time that is left, so one call reports every fault it meets.
  : >"$log"
  runs=0
  for attempt in $(seq 1 50); do
    left=$((start + seconds - $(date +%s)))
    [ "$left" -gt 0 ] || break
    "$build/fuzz-$target" -max_total_time="$left" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$corpus" "$seed_dir" >"$log.run" 2>&1
    rc=$?
    cat "$log.run" >>"$log"
    # Executions: the final count, or the last progress line before a finding.
    n=$(grep -oE '^stat::number_of_executed_units: *[0-9]+' "$log.run" | grep -oE '[0-9]+$' | tail -1)
    [ -n "$n" ] || n=$(grep -oE '^#[0-9]+' "$log.run" | tail -1 | tr -d '#')
    runs=$((runs + ${n:-0}))
    [ $rc -eq 0 ] && break
  done
  rm -f "$log.run"
  end=$(date +%s)
  failing=$(find "$findings" -maxdepth 1 -type f -newer "$seed_dir" | wc -l)
  echo "fuzz $target: ${runs:-?} executions in $((end - start))s, $failing new failing inputs in $findings"
  if [ "$failing" -ne 0 ]; then
    status=1
    grep -oE '[^ /]+:[0-9]+: property broken: .*|ERROR: AddressSanitizer: [a-z-]+|[^ /]+:[0-9]+:[0-9]+: runtime error: [a-z ]+' "$log" |
      sort | uniq -c | sort -rn | head -5 | sed 's/^/  /'
  fi
  # Keep a minimal corpus: merge the old one and the seeds into a fresh directory.
  merged=$(mktemp -d)
  "$build/fuzz-$target" -merge=1 -timeout=30 -rss_limit_mb=4096 -artifact_prefix="$findings/" "$merged" "$corpus" "$seed_dir" \
    >"$build/findings/$target.merge.log" 2>&1 && { rm -rf "$corpus"; mv "$merged" "$corpus"; chmod 755 "$corpus"; }
  rm -rf "$seed_dir" "$merged"
done
exit $status
