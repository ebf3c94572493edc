#!/usr/bin/env bash
# test_summary.sh RECORD...: the end of the test command's log. Lists every
# skipped test, then one line of counts over every record (test_record.sh);
# an entry that the test runner ran twice counts once, as its last run.
set -uo pipefail
records=("$@")
skips=$(cat "${records[@]}" 2>/dev/null | sed -n 's/^skipped //p' | sort -u)
if [ -n "$skips" ]; then
  echo "Skipped tests:"
  printf '  %s\n' "$skips"
else
  echo "Skipped tests: none"
fi
for record in "${records[@]}"; do
  [ -f "$record" ] && awk '$1 == "counts" { last[$2] = $3 " " $4 " " $5 } END { for (n in last) print last[n] }' "$record"
done | awk '{ p += $1; f += $2; s += $3 } END { printf "tests: %d passed, %d failed, %d skipped\n", p, f, s }'
