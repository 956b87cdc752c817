#!/usr/bin/env bash
# Runs each libFuzzer target for a while, then merges what it found into a minimal
# corpus. The checkout is only read: the run starts from Tests/Fuzz/<target>/corpus and
# the seeds, new inputs go to <build>/corpus/<target>/, the minimised corpus to
# <build>/minimised/<target>/ (make fuzz-update copies it into Tests/Fuzz/), failing
# inputs to <build>/findings/<target>/; copy each of those into
# Tests/Fuzz/<target>/regressions/ once the fault is fixed, so the test suite replays it.
# SECONDS bounds each target's whole run, the replay of its corpus and seeds included.
#   fuzz.sh BUILD SECONDS TARGET...
set -uo pipefail
build=$1 seconds=$2
shift 2
root=$(cd "$(dirname "$0")/../.." && pwd)
fw=$root/build/firmware
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# An input that runs longer than this is reported as slow, not as a finding.
slow=10
status=0
for target in "$@"; do
  tracked=$root/Tests/Fuzz/$target/corpus
  corpus=$build/corpus/$target
  minimised=$build/minimised/$target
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
  inputs=("$corpus" "$seed_dir")
  [ -d "$tracked" ] && inputs+=("$tracked")
  log=$build/findings/$target.log
  echo "fuzz $target: ${seconds}s"
  start=$(date +%s)
  # A finding ends a run; the next one starts on the same corpus (the failing input is
  # not in it) with the time that is left, so one call reports every fault it meets.
  # libFuzzer writes new inputs into the first directory only. Its own time limit
  # starts after the corpus is replayed, so the run is also interrupted at the end of
  # the time (libFuzzer then prints its figures and exits with 72).
  : >"$log"
  runs=0
  edges=
  for attempt in $(seq 1 50); do
    left=$((start + seconds - $(date +%s)))
    [ "$left" -gt 0 ] || break
    timeout -s INT -k 10 "$left" "$build/fuzz-$target" -max_total_time="$left" -timeout=30 -report_slow_units=$slow \
      -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$findings/" "${inputs[@]}" >"$log.run" 2>&1
    rc=$?
    cat "$log.run" >>"$log"
    # Executions: the final count, or the last progress line before a finding.
    n=$(grep -oE '^stat::number_of_executed_units: *[0-9]+' "$log.run" | grep -oE '[0-9]+$' | tail -1)
    [ -n "$n" ] || n=$(grep -oE '^#[0-9]+' "$log.run" | tail -1 | tr -d '#')
    runs=$((runs + ${n:-0}))
    edges=$(grep -oE '^#[0-9]+.* cov: [0-9]+' "$log.run" | grep -oE '[0-9]+$' | tail -1)
    case $rc in 0 | 72 | 124) break ;; esac  # done, or out of time
  done
  rm -f "$log.run"
  end=$(date +%s)
  failing=$(find "$findings" -maxdepth 1 -type f -newer "$seed_dir" \( -name 'crash-*' -o -name 'leak-*' \
    -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  slow_inputs=$(find "$findings" -maxdepth 1 -type f -newer "$seed_dir" -name 'slow-unit-*' | wc -l)
  elapsed=$((end - start))
  echo "fuzz $target: ${runs:-?} executions in ${elapsed}s ($((runs / (elapsed > 0 ? elapsed : 1))) a second)," \
    "${edges:-?} edges; $failing new failing inputs, $slow_inputs slow (over ${slow}s) in $findings"
  if [ "$failing" -ne 0 ]; then
    status=1
    grep -oE '[^ /]+:[0-9]+: property broken: .*|ERROR: AddressSanitizer: [a-z-]+|[^ /]+:[0-9]+:[0-9]+: runtime error: [a-z ]+' "$log" |
      sed -E 's/0x[0-9A-F]{9,}/0x.../g' | sort | uniq -c | sort -rn | head -5 | sed 's/^/  /'
  fi
  # A minimal corpus of the tracked one, the seeds and what this run found, in a fresh
  # directory; the tracked corpus stays as it is.
  merged=$(mktemp -d)
  "$build/fuzz-$target" -merge=1 -timeout=30 -rss_limit_mb=4096 -artifact_prefix="$findings/" "$merged" "${inputs[@]}" \
    >"$build/findings/$target.merge.log" 2>&1 && { rm -rf "$minimised"; mkdir -p "$(dirname "$minimised")"; mv "$merged" "$minimised"; chmod 755 "$minimised"; }
  # Edges of the module's own code (every build of it) the minimised corpus reaches.
  if [ "$target" = board ]; then
    VANTREL_FUZZ_MODULE_EDGES=1 "$build/fuzz-$target" -runs=0 "$minimised" 2>&1 | grep -E '^module edges' | sed "s/^/fuzz $target: /"
  fi
  rm -rf "$seed_dir" "$merged"
done
[ $# -eq 0 ] || echo "minimised corpora: $build/minimised/ (make fuzz-update puts them into Tests/Fuzz/)"
exit $status
