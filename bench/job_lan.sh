#!/usr/bin/env bash
# The job queue's admission on a LAN, against the built server with the
# stand-in engine and its model m1 (answers of 1 MB in 10 chunks, 25 ms
# apart), in a network namespace of the script's own (run as root): the
# server on 10.77.0.1 serving the network without client keys, the LAN's
# machines as addresses of the namespace's loopback device. For each count
# of addresses (245 and 32 by default), on a fresh data directory: one
# device on that many addresses of 192.168.77.0/24 submits keyless
# background jobs round robin, leaving their answers unread, again 50 ms
# after each refusal; after 10 s, for SECONDS (60 by default), a colleague
# on that /24 chats once a second, waiting as told after each refusal,
# beside a machine of another network and a key. Prints how each was
# answered and the colleague's tries; meanwhile GET /health every 20 ms from
# the server's own loopback (p50, p99, max).
#
#   bench/job_lan.sh [build-dir] [seconds] [addresses...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-60}
shift 2 || shift $#
counts=${*:-245 32}
source "$root/bench/load_common.sh"
standin_programs "$build"
ulimit -n "$(ulimit -Hn)"

lan_addresses() {
  {
    echo "addr add 10.77.0.1/32 dev lo"
    for host in $(seq 1 250); do echo "addr add 192.168.77.$host/32 dev lo"; done
    echo "addr add 192.168.80.5/32 dev lo"
  } >"$1"
}
lan_namespace tavrin-job-lan lan_addresses

port=32180
echo "server $server; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for count in $counts; do
  data="$work/data-$count"
  "$fixture" --data-dir "$data" --engine "$engine" --model m1 >/dev/null
  python3 -c 'import json; print(json.dumps({"answer": "x" * 1000000, "chunks": 10, "chunk_interval_ms": 25}))' \
    >"$data/engines/standin/runtime/standin-scenario.json"
  python3 - "$data/settings.json" <<'PY'
import json, sys
with open(sys.argv[1]) as file:
    settings = json.load(file)
settings.update(access="network", allowed_hosts=["10.77.0.1"], require_client_keys=False)
with open(sys.argv[1], "w") as file:
    json.dump(settings, file, indent=2)
PY
  ip netns exec "$netns" "$server" --data-dir "$data" --port "$port" >"$work/server.out" 2>&1 &
  server_pid=$!
  await_server_ready "$port" "$work/server.out"
  rm -f "$work/stop"
  ip netns exec "$netns" python3 "$root/bench/hostile_clients.py" health "$port" "$work/stop" >"$work/health.out" &
  health_pid=$!
  ip netns exec "$netns" python3 "$root/bench/job_lan.py" "$count" "$port" "$seconds"
  touch "$work/stop"
  wait "$health_pid"
  health_pid=
  echo "  $(cat "$work/health.out")"
  echo "  server peak RSS $(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$server_pid/status") kB;" \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
  stop_server
done
