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
  # Fork mode goes on after a finding, so one run reports every fault it meets.
  "$build/fuzz-$target" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$seconds" \
    -timeout=30 -rss_limit_mb=4096 -artifact_prefix="$findings/" "$corpus" "$seed_dir" >"$log" 2>&1
  end=$(date +%s)
  runs=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#')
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
