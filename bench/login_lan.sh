#!/usr/bin/env bash
# Logins of a LAN against the built server, in a network namespace of the
# script's own (run as root): the server on 10.77.0.1 serving the network,
# the LAN's machines as addresses of the namespace's loopback device.
#
#   device: one device sends wrong passwords from 41 addresses of
#     192.168.77.0/24 for 70 s, each address again as soon as it is
#     answered; a colleague of that /24 signs in every 2 s from the 10th
#     second, another that has not tried signs in from the 60th (three tries
#     over 10 s), and a machine of another network every 2 s.
#   flood: wrong logins from 16,500 /24s, four passes of 256 senders that do
#     not wait for the answers; from the 10th second the right password
#     from a new network every 2 s until it is in.
# Meanwhile GET /health on a new connection every 20 ms from the server's own
# loopback, in a process of its own (5 s at most each): p50, p99, max.
#
#   bench/login_lan.sh [build-dir] [kind...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
kinds=${*:-device flood}
server="$build/ai-server/tavrin-ai-server"
[ -x "$server" ] || { echo "no server at $server: build first" >&2; exit 1; }
source "$root/bench/load_common.sh"
ulimit -n "$(ulimit -Hn)"

login_addresses() {
  {
    echo "addr add 10.77.0.1/32 dev lo"
    for host in $(seq 1 41) 150 200; do echo "addr add 192.168.77.$host/32 dev lo"; done
    for address in 192.168.78.5 192.168.5.20; do echo "addr add $address/32 dev lo"; done
    for i in $(seq 0 16499); do echo "addr add 10.$((100 + i / 256)).$((i % 256)).20/32 dev lo"; done
  } >"$1"
}
lan_namespace tavrin-login-bench login_addresses

mkdir -p "$work/data"
port=32180
ip netns exec "$netns" "$server" --data-dir "$work/data" --port "$port" --network >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q "SERVER_READY" "$work/server.out" && break; sleep 0.1; done
grep -q "SERVER_READY" "$work/server.out" || { cat "$work/server.out" >&2; exit 1; }
# Served to the network, with the administrator password set, from the server's own loopback.
ip netns exec "$netns" python3 - "$port" <<'EOF'
import json, sys, urllib.request
base = f"http://127.0.0.1:{sys.argv[1]}/api/v1"
def call(method, path, body):
    request = urllib.request.Request(base + path, data=json.dumps(body).encode(), method=method,
                                     headers={"Content-Type": "application/json"})
    return json.load(urllib.request.urlopen(request))
settings = json.load(urllib.request.urlopen(base + "/settings"))
settings["access"] = "network"
settings["allowed_hosts"] = ["10.77.0.1"]
call("PUT", "/settings", settings)
call("PUT", "/security/password", {"revision": 1, "enabled": True, "username": "admin", "password": "12345678"})
EOF

echo "server $server; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for kind in $kinds; do
  rm -f "$work/stop"
  ip netns exec "$netns" python3 "$root/bench/hostile_clients.py" health "$port" "$work/stop" >"$work/health.out" &
  health_pid=$!
  ip netns exec "$netns" python3 "$root/bench/login_lan.py" "$kind" "$port"
  touch "$work/stop"
  wait "$health_pid"
  echo "  $(cat "$work/health.out")"
  echo "  server peak RSS $(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$server_pid/status") kB;" \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
done
