#!/usr/bin/env bash
# test_summary.sh FOLDER: the end of the test command's log, from what its
# passes left in FOLDER: their ctest logs (*.log) and their records (every
# other file, test_record.sh). Lists each test that failed in the end, with the
# start of its first failed output (test_failures.sh); every skipped test;
# every test that passed only on a retry, with the start of its first
# failure; then one line of counts, the last line. An entry that ctest ran
# twice counts once, as its last run; the failures of its earlier run are
# then those that passed on a retry, beside the cases that passed on their
# suite runner's own retry.
set -uo pipefail
folder=$1
here=${BASH_SOURCE[0]%/*}
logs=() records=()
for file in "$folder"/*; do
  [ -f "$file" ] || continue
  case $file in
    *.log) logs+=("$file") ;;
    *) records+=("$file") ;;
  esac
done
((${#logs[@]} == 0)) || bash "$here/test_failures.sh" "${logs[@]}"
((${#records[@]})) || records=(/dev/null)
skips=$(cat "${records[@]}" | sed -n 's/^skipped //p' | sort -u)
if [ -n "$skips" ]; then
  echo "Skipped tests:"
  printf '  %s\n' "$skips"
else
  echo "Skipped tests: none"
fi
awk '
  FNR == 1 { file++ }
  { key = file SUBSEP $2; rest = $0; sub(/^[^ ]+ [^ ]+ /, "", rest) }
  $1 == "retried" { retry[++retries] = rest }
  $1 == "failure" { pending[key] = pending[key] rest "\n" }
  $1 == "counts" {
    last[key] = $3 " " $4 " " $5
    if ($4 > 0 || pending[key] != "") {
      # A failed run: its failures, unless an earlier failed run gave them.
      if (!(key in failing)) failing[key] = pending[key] != "" ? pending[key] : $2 ": failed\n"
    } else if (key in failing) {
      n = split(failing[key], lines, "\n")
      for (i = 1; i < n; i++) retry[++retries] = lines[i]
      delete failing[key]
    }
    delete pending[key]
  }
  END {
    for (i = 1; i <= retries; i++) if (!(retry[i] in shown)) { shown[retry[i]]; print "Passed on a retry: " retry[i] | "sort" }
    close("sort")
    for (k in last) { split(last[k], c, " "); p += c[1]; f += c[2]; s += c[3] }
    printf "tests: %d passed, %d failed, %d skipped\n", p, f, s
  }' "${records[@]}"
