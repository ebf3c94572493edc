#!/usr/bin/env bash
# GET /health on the built server beside nginx answering the same bytes, in
# one run: HTTP/1.1 keep-alive through wrk, HTTP/2 cleartext (prior
# knowledge) through h2load. For each case: requests per second, and CPU
# time per request of the serving processes (utime + stime from
# /proc/<pid>/stat before and after the load; for nginx the master and its
# workers). The server runs with its full guard and headers; nginx with two
# workers and no access log. Missing tools are installed with apt-get
# (nginx-light, wrk, nghttp2-client); they are measuring tools only.
#
#   bench/front_door_load.sh [build-dir] [seconds] [connections]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-10}
connections=${3:-32}
threads=2
streams=10
server="$build/ai-server/tavrin-ai-server"
[ -x "$server" ] || { echo "no server at $server: build first" >&2; exit 1; }

missing=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
command -v wrk >/dev/null || missing+=(wrk)
command -v h2load >/dev/null || missing+=(nghttp2-client)
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
server_pid=
nginx_pid=
cleanup() {
  for pid in $server_pid $nginx_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $server_pid $nginx_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Clock ticks of utime + stime summed over the given processes.
cpu_ticks() {
  local total=0 pid fields
  for pid in "$@"; do
    # The fields after the command name, which may itself hold spaces.
    fields=$(sed 's/^.*) //' "/proc/$pid/stat")
    read -r -a f <<<"$fields"
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}

# --- the server
mkdir -p "$work/data"
port=$(free_port)
"$server" --data-dir "$work/data" --port "$port" >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q "SERVER_READY port=$port" "$work/server.out" && break
  sleep 0.1
done
grep -q "SERVER_READY port=$port" "$work/server.out" || { cat "$work/server.out" >&2; exit 1; }
server_url="http://127.0.0.1:$port/health"
body=$(curl -sf "$server_url")
case $body in *\'* | *\\*) echo "unexpected /health body: $body" >&2; exit 1 ;; esac

# --- nginx: the same body and media type; HTTP/1.1 and h2c on two ports,
# since a cleartext http2 listener of this nginx speaks HTTP/2 only.
h1_port=$(free_port)
h2_port=$(free_port)
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$h1_port;
    listen 127.0.0.1:$h2_port http2;
    location = /health {
      default_type application/json;
      return 200 '$body';
    }
  }
}
EOF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$h1_port/health" >/dev/null 2>&1 && break
  sleep 0.1
done
[ "$(curl -sf "http://127.0.0.1:$h1_port/health")" = "$body" ] || { cat "$work/nginx/logs/error.log" >&2; exit 1; }
[ "$(curl -sf --http2-prior-knowledge "http://127.0.0.1:$h2_port/health")" = "$body" ] ||
  { echo "nginx does not answer h2c on $h2_port" >&2; exit 1; }
nginx_type=$(curl -sfI "http://127.0.0.1:$h1_port/health" | tr -d '\r' | sed -n 's/^[Cc]ontent-[Tt]ype: //p')
[ "$nginx_type" = "application/json" ] || { echo "nginx content-type: $nginx_type" >&2; exit 1; }
nginx_pids() { echo "$nginx_pid" $(ps -o pid= --ppid "$nginx_pid"); }

ticks_per_second=$(getconf CLK_TCK)
declare -A rps cpu_us
# measure NAME PROTOCOL URL PIDS...
measure() {
  local name=$1 protocol=$2 url=$3
  shift 3
  local before after done_requests elapsed
  before=$(cpu_ticks "$@")
  if [ "$protocol" = h1 ]; then
    wrk -t "$threads" -c "$connections" -d "${seconds}s" "$url" >"$work/load.out"
    done_requests=$(sed -n 's/^ *\([0-9]*\) requests in .*/\1/p' "$work/load.out")
    if grep -q "Non-2xx" "$work/load.out"; then cat "$work/load.out" >&2; exit 1; fi
    elapsed=$(sed -n 's/^ *[0-9]* requests in \([0-9.]*\)\(m\?s\),.*/\1 \2/p' "$work/load.out" |
      awk '{ print ($2 == "ms") ? $1 / 1000 : $1 }')
  else
    h2load -t "$threads" -c "$connections" -m "$streams" -D "$seconds" "$url" >"$work/load.out"
    done_requests=$(sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p' "$work/load.out")
    elapsed=$(sed -n 's/^finished in \([0-9.]*\)\(m\?s\),.*/\1 \2/p' "$work/load.out" |
      awk '{ print ($2 == "ms") ? $1 / 1000 : $1 }')
  fi
  after=$(cpu_ticks "$@")
  [ -n "$done_requests" ] && [ "$done_requests" -gt 0 ] || { cat "$work/load.out" >&2; exit 1; }
  rps[$name]=$(awk -v n="$done_requests" -v s="$elapsed" 'BEGIN { printf "%.0f", n / s }')
  cpu_us[$name]=$(awk -v t=$((after - before)) -v hz="$ticks_per_second" -v n="$done_requests" \
    'BEGIN { printf "%.2f", t * 1e6 / hz / n }')
}

measure server-h1 h1 "$server_url" "$server_pid"
measure nginx-h1 h1 "http://127.0.0.1:$h1_port/health" $(nginx_pids)
measure server-h2 h2 "$server_url" "$server_pid"
measure nginx-h2 h2 "http://127.0.0.1:$h2_port/health" $(nginx_pids)

echo "GET /health, ${seconds}s per case, $connections connections, $threads client threads" \
  "(h2load: $streams streams per connection); server threads: $(ls /proc/$server_pid/task | wc -l)"
printf '%-9s %-7s %12s %16s %10s %10s\n' protocol target "requests/s" "CPU us/request" "rps ratio" "CPU ratio"
for protocol in h1 h2; do
  printf '%-9s %-7s %12s %16s\n' "$protocol" nginx "${rps[nginx-$protocol]}" "${cpu_us[nginx-$protocol]}"
  printf '%-9s %-7s %12s %16s %10s %10s\n' "$protocol" server "${rps[server-$protocol]}" "${cpu_us[server-$protocol]}" \
    "$(awk -v a="${rps[server-$protocol]}" -v b="${rps[nginx-$protocol]}" 'BEGIN { printf "%.2f", a / b }')" \
    "$(awk -v a="${cpu_us[server-$protocol]}" -v b="${cpu_us[nginx-$protocol]}" 'BEGIN { printf "%.2f", a / b }')"
done
