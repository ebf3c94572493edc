#!/usr/bin/env bash
# An idle server with a full job table (20,000 finished jobs in jobs.json)
# beside one with an empty table: the bytes each writes to storage while
# idle (write_bytes of /proc/<pid>/io over the observation), and the latency
# of /health sampled meanwhile (one keep-alive connection, a request every
# 10 ms; p50, p99 and the largest).
#
#   bench/idle_jobs_load.sh [build-dir] [seconds] [jobs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-60}
jobs=${3:-20000}
server="$build/ai-server/tavrin-ai-server"
[ -x "$server" ] || { echo "no server at $server: build first" >&2; exit 1; }
source "$root/bench/load_common.sh"

work_folder_and_server

write_bytes() { sed -n 's/^write_bytes: //p' "/proc/$1/io"; }

# Samples /health for SECONDS; prints "p50 p99 max" in milliseconds.
sample_health() {
  python3 - "$1" "$2" <<'PY'
import http.client, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
samples = []
end = time.monotonic() + seconds
while time.monotonic() < end:
    start = time.monotonic()
    connection.request("GET", "/health")
    answer = connection.getresponse()
    answer.read()
    if answer.status != 200:
        sys.exit("health answered %d" % answer.status)
    samples.append((time.monotonic() - start) * 1000)
    time.sleep(0.01)
samples.sort()
pick = lambda q: samples[min(len(samples) - 1, int(q * len(samples)))]
print("%.2f %.2f %.2f %d" % (pick(0.50), pick(0.99), samples[-1], len(samples)))
PY
}

printf '%-8s %12s %16s %10s %10s %10s %8s\n' jobs "file bytes" "written bytes" "p50 ms" "p99 ms" "max ms" samples
for count in 0 "$jobs"; do
  data="$work/data-$count"
  mkdir -p "$data"
  [ "$count" -gt 0 ] && write_jobs_file "$data/jobs.json" "$count"
  port=$(free_port)
  "$server" --data-dir "$data" --port "$port" >"$work/server.out" 2>&1 &
  server_pid=$!
  await_server_ready "$port" "$work/server.out"
  # Start-up writes the table once; the idle time starts after it.
  sleep 2
  before=$(write_bytes "$server_pid")
  read -r p50 p99 max samples < <(sample_health "$port" "$seconds")
  after=$(write_bytes "$server_pid")
  printf '%-8s %12s %16s %10s %10s %10s %8s\n' "$count" "$(stat -c %s "$data/jobs.json")" "$((after - before))" \
    "$p50" "$p99" "$max" "$samples"
  stop_server
done
