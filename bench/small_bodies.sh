#!/usr/bin/env bash
# One key's small bodies held over HTTP/2 against the built server with the
# stand-in engine and its model m1: CONNECTIONS connections (300 by default)
# from 127.0.0.1, each with 100 streams that each declare a 65,536-byte chat
# body, send 60,000 bytes of it and then 300 bytes every 0.5 s (above the
# bodies' 500 B/s floor), each stream opened again as soon as the server ends
# one, for SECONDS (60 by default); beside them GET /health every 100 ms and
# another key's chat every second. Prints the streams opened and how they
# were answered, the server's resident memory (before, peak, and over the
# second half), the /health latencies and failures, and the other key's
# chats.
#
#   bench/small_bodies.sh [build-dir] [connections] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
connections=${2:-300}
seconds=${3:-60}
source "$root/bench/load_common.sh"
standin_programs "$build"
ulimit -n "$(ulimit -Hn)"

work_folder_and_server
data="$work/data"
"$fixture" --data-dir "$data" --engine "$engine" --model m1 >/dev/null
port=$(free_port)
"$server" --data-dir "$data" --port "$port" >"$work/server.out" 2>&1 &
server_pid=$!
await_server_ready "$port" "$work/server.out"
new_key() {
  curl -s -H 'Content-Type: application/json' --data "{\"name\":\"$1\",\"scopes\":[\"inference\"]}" \
    "http://127.0.0.1:$port/api/v1/clients" | python3 -c 'import json, sys; print(json.load(sys.stdin)["key"])'
}
python3 "$root/bench/small_bodies.py" "$port" "$server_pid" "$(new_key holder)" "$(new_key other)" "$connections" \
  "$seconds"
