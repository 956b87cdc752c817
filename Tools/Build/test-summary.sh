#!/usr/bin/env bash
# Summarises a ctest run from its JUnit file: tests and time per suite, the engines the
# module ran on (host build, emulated image, QEMU), and each failure with its output.
#
#   test-summary.sh [--brief TITLE] RESULTS.xml WALL_SECONDS
#
# --brief: one line of totals under TITLE, and the failures (for a second run of the
# same suite, such as the sanitized one).
set -euo pipefail

title=
if [ "${1:-}" = --brief ]; then
  title=$2
  shift 2
fi
results=$1
wall=${2:-}

awk -v wall="$wall" -v title="$title" '
  # One <testcase name=... time=... status=...> per test; its output follows until </testcase>.
  /<testcase / {
    match($0, /name="[^"]*"/); name = substr($0, RSTART + 6, RLENGTH - 7)
    match($0, /time="[^"]*"/); time = substr($0, RSTART + 6, RLENGTH - 7) + 0
    match($0, /status="[^"]*"/); status = substr($0, RSTART + 8, RLENGTH - 9)
    # "Prefix/Suite.Test/N" belongs to Suite.
    suite = name; sub(/\..*/, "", suite); sub(/.*\//, "", suite)
    if (!(suite in count)) order[++suites] = suite
    count[suite]++; seconds[suite] += time; total++; total_time += time
    host = image = 0; qemu = (suite == "Qemu"); output = ""
    if (status == "fail") { failed[suite]++; failures++ }
    incase = 1; next
  }
  incase && /\[ engines  \]/ { if ($0 ~ / host/) host = 1; if ($0 ~ / image/) image = 1 }
  incase && status == "fail" && !/<\/testcase>/ {
    line = $0
    gsub(/<\/?system-out>/, "", line); sub(/^\t+/, "", line)
    gsub(/&lt;/, "<", line); gsub(/&gt;/, ">", line); gsub(/&quot;/, "\"", line); gsub(/&amp;/, "\\&", line)
    output = output "    " line "\n"
  }
  incase && /<\/testcase>/ {
    incase = 0
    engines = (host ? "host " : "") (image ? "image " : "") (qemu ? "QEMU " : "")
    if (engines == "") engines = "none "
    if (host) { on_host[suite]++; hosts++ }
    if (image) { on_image[suite]++; images++ }
    if (qemu) { on_qemu[suite]++; qemus++ }
    if (status == "fail") failure_text = failure_text "  " name " (" engines "\b)\n" output
  }
  END {
    if (title != "") {
      printf "%s: %d tests, %d failed; %.0f s of test time", title, total, failures, total_time
      if (wall != "") printf " in %s s", wall
      printf "\n"
      if (failures) printf "failures:\n%s", failure_text
      exit
    }
    print "tests per suite; host, image, QEMU: those that ran the module on the host build, the emulated image, QEMU"
    printf "%-20s %6s %6s %6s %6s %7s %9s\n", "suite", "tests", "host", "image", "QEMU", "failed", "time"
    for (i = 1; i <= suites; i++) {
      s = order[i]
      printf "%-20s %6d %6d %6d %6d %7d %8.1fs\n", s, count[s], on_host[s], on_image[s], on_qemu[s], failed[s], seconds[s]
    }
    printf "%-20s %6d %6d %6d %6d %7d %8.1fs\n", "all", total, hosts, images, qemus, failures, total_time
    printf "%d tests, %d failed; %.0f s of test time", total, failures, total_time
    if (wall != "") printf " in %s s", wall
    printf "\n"
    if (failures) printf "failures:\n%s", failure_text
  }
' "$results" | sed 's/ \x08)/)/'
