#!/usr/bin/env bash
# The built server under slow and hostile clients, one kind after the other:
# HTTP/2 streams whose request never ends, HTTP/1.1 bodies trickled a byte a
# second, answers nobody reads, and 31 MiB bodies from callers without a key
# (client keys required). Each kind opens COUNT connections from 127.0.1.x
# (250 per address) and waits for the server to close them, at most the
# kind's limit. Meanwhile a normal client asks GET /health on a new
# connection every 20 ms. Prints the slowest close of each kind, the
# /health latency (p50, p99, max) and the server's peak resident memory
# (VmHWM). Loopback only.
#
#   bench/hostile_clients.sh [build-dir] [count]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
count=${2:-4000}
server="$build/ai-server/tavrin-ai-server"
[ -x "$server" ] || { echo "no server at $server: build first" >&2; exit 1; }
source "$root/bench/load_common.sh"

# The driver's sockets and the server's: the hard limit for both.
ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) >= count + 256)) || { echo "descriptor limit $(ulimit -n) is below $count + 256" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
health_pid=
cleanup() {
  for pid in $health_pid $server_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $health_pid $server_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/data"
port=$(free_port)
"$server" --data-dir "$work/data" --port "$port" >"$work/server.out" 2>&1 &
server_pid=$!
await_server_ready "$port" "$work/server.out"

# Client keys required: a caller without one is refused on its head.
python3 - "$port" <<'EOF'
import json, sys, urllib.request
base = f"http://127.0.0.1:{sys.argv[1]}/api/v1/settings"
settings = json.load(urllib.request.urlopen(base))
settings["require_client_keys"] = True
put = urllib.request.Request(base, data=json.dumps(settings).encode(), method="PUT",
                             headers={"Content-Type": "application/json"})
urllib.request.urlopen(put).read()
EOF

driver="$root/bench/hostile_clients.py"
python3 "$driver" health "$port" "$work/stop" >"$work/health.out" &
health_pid=$!

echo "$count connections of each kind; server limits: body 20 s + 1 s per 500 B, answers 60 s without progress," \
  "idle 60 s; the kind's wait bound in brackets"
# kind and the longest the server may take to close it, in seconds:
# h2-open-stream: the body time (20 s) resets the stream, the idle time (60 s) and GOAWAY's grace end it.
# h1-trickle: the body time, 20 s plus 1 s per 500 bytes (one byte a second: about 20 s).
# unread-answer: the send time, 60 s after the client's side last acknowledged a byte; an answer that
#   waited for the system's TCP memory (freed as the first ones are given up) starts its count late.
# keyless-body: refused on its head at once; the unread body ends the connection after 1 s of lingering.
# KINDS="unread-answer keyless-body" runs only those.
for kind_limit in h2-open-stream:90 h1-trickle:30 unread-answer:150 keyless-body:15; do
  [[ -z ${KINDS:-} || " $KINDS " == *" ${kind_limit%%:*} "* ]] || continue
  kind=${kind_limit%%:*}
  limit=${kind_limit##*:}
  printf '[%3s s] ' "$limit"
  python3 "$driver" load "$kind" "$port" "$count" "$limit"
done

touch "$work/stop"
wait "$health_pid"
health_pid=
cat "$work/health.out"
echo "server peak RSS: $(sed -n 's/^VmHWM: *//p' "/proc/$server_pid/status"), now $(sed -n 's/^VmRSS: *//p' "/proc/$server_pid/status")"
