#!/usr/bin/env bash
# run_node_test.sh NAME COMMAND...: runs a suite of Node's test runner or of
# Vitest and adds its counts, failures and skipped tests to the run's record
# (test_record.sh). A suite whose runner reports no count, or a count of no
# test, fails: a runner that stopped early, or found no test file, ran nothing.
set -uo pipefail
name=$1; shift
here=$(dirname "$0")
output=$(mktemp)
trap 'rm -f "$output"' EXIT
"$@" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
plain=$(sed 's/\x1b\[[0-9;]*m//g' "$output")
# Node's runner ends on "# pass N" (tap) or "ℹ pass N" (spec) lines; Vitest on
# "Tests  N passed | M skipped (T)".
node_count() { printf '%s\n' "$plain" | sed -n "s/^\(# \|ℹ \)$1 \([0-9]*\)$/\2/p" | tail -1; }
vitest_count() { printf '%s\n' "$plain" | grep -E '^ *Tests +[0-9]' | tail -1 | grep -oE "[0-9]+ $1" | grep -oE '[0-9]+'; }
passed=$(node_count pass) failed=$(node_count fail) skipped=$(node_count skipped)
if [ -z "$passed" ]; then
  passed=$(vitest_count passed) failed=$(vitest_count failed) skipped=$(vitest_count skipped)
fi
counted=${passed:+yes}
passed=${passed:-0} failed=${failed:-0} skipped=${skipped:-0}
failures=
if [ -z "$counted" ]; then
  failures="$name: the runner reported no count of its tests"
elif ((passed + failed + skipped == 0)); then
  failures="$name: the runner ran no test"
elif [ "$status" -ne 0 ] || [ "$failed" -gt 0 ]; then
  # Each failed test with its error (tap), else Vitest's lines of failed tests.
  failures=$(printf '%s\n' "$plain" | awk '
    /^ *not ok [0-9]+ - / { test = $0; sub(/^ *not ok [0-9]+ - /, "", test); sub(/ # .*$/, "", test); next }
    /^ *failureType: .subtestsFailed./ { test = ""; next }
    test != "" && /^ *error: / { text = $0; sub(/^ *error: */, "", text); line = test ": " text; test = "" }
    /^ *(FAIL|×) / { line = $0; sub(/^ *(FAIL|×) +/, "", line); line = line ": failed" }
    line != "" { if (!(line in seen)) { seen[line]; print line }; line = "" }' | head -20)
  [ -n "$failures" ] || failures="$name: the runner ended with status $status"
fi
if [ -n "$failures" ]; then
  printf '%s\n' "$failures" | sed 's/^/failed: /'
  [ "$failed" -gt 0 ] || failed=1
fi
names=
if [ "$skipped" -gt 0 ]; then
  names=$(printf '%s\n' "$plain" | grep -E '# SKIP|↓ ' | sed 's/^[[:space:]]*//' | sort -u)
  [ -n "$names" ] || names="$skipped tests"
fi
source "$here/test_record.sh"
result=0
[ -z "$failures" ] || result=1
record_test "$name" "$passed" "$failed" "$names" "$failures" || result=1
exit "$result"
