# The checks the shell tests share, sourced: each check prints "ok - ..." or
# "not ok - ...", and `finish NAME` prints the counts and fails when one check did.
passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok - $1"; }
fail() { failed=$((failed + 1)); echo "not ok - $1"; }
expect() {  # what, actual, expected
  if [ "$2" == "$3" ]; then pass "$1: $2"; else fail "$1: got '$2', want '$3'"; fi
}
finish() {
  echo "$1: $passed checks ok, $failed not ok"
  [ "$failed" -eq 0 ]
}
