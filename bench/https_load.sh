#!/usr/bin/env bash
# GET /health over HTTPS on the test build of the server (the shipped one
# trusts public roots only) beside nginx with the same certificate and key:
# HTTP/1.1 keep-alive through wrk, HTTP/2 through h2load (ALPN h2), and new
# TLS handshakes per second through openssl s_time. For each case: the rate,
# and CPU time per request or handshake of the serving processes, as in
# front_door_load.sh. The certificate is an ECDSA P-256 leaf of a root made
# for the run.
#
#   bench/https_load.sh [build-dir] [seconds] [connections]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-10}
connections=${3:-32}
threads=2
streams=10
server="$build/test-support/tavrin-test-server"
[ -x "$server" ] || { echo "no test server at $server: build first" >&2; exit 1; }
source "$root/bench/load_common.sh"
install_load_tools

work=$(mktemp -d)
server_pid=
nginx_pid=
cleanup() {
  for pid in $server_pid $nginx_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $server_pid $nginx_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
domain=bench.example.test

# --- certificates
key_options=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${key_options[@]}" -keyout "$work/root.key" -out "$work/root.pem" -days 2 -subj /CN=root \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req "${key_options[@]}" -keyout "$work/leaf.key" -out "$work/leaf.csr" -subj "/CN=$domain" 2>/dev/null
printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
  "$domain" >"$work/leaf.ext"
openssl x509 -req -in "$work/leaf.csr" -CA "$work/root.pem" -CAkey "$work/root.key" -CAcreateserial -days 2 \
  -out "$work/leaf.pem" -extfile "$work/leaf.ext" 2>/dev/null

# --- the server, HTTPS turned on in mode "external"
mkdir -p "$work/data"
port=$(free_port)
https_port=$(free_port)
TAVRIN_TEST_TLS_ROOTS_FILE="$work/root.pem" "$server" --data-dir "$work/data" --port "$port" >"$work/server.out" 2>&1 &
server_pid=$!
await_server_ready "$port" "$work/server.out"
config="{\"mode\":\"external\",\"domain\":\"$domain\",\"https_port\":$https_port,\"certificate_file\":\"$work/leaf.pem\","
config+="\"key_file\":\"$work/leaf.key\",\"terms_accepted\":false,\"hsts_enabled\":true,\"hsts_max_age_seconds\":86400}"
curl -sf -X PUT -H 'content-type: application/json' --data-binary "{\"enabled\":true,\"config\":$config}" \
  "http://127.0.0.1:$port/api/v1/tls" >/dev/null
secure=(--cacert "$work/root.pem" --resolve "$domain:$https_port:127.0.0.1")
for _ in $(seq 100); do
  curl -sf "${secure[@]}" "https://$domain:$https_port/health" >/dev/null 2>&1 && break
  sleep 0.1
done
body=$(curl -sf "${secure[@]}" "https://$domain:$https_port/health") || { cat "$work/server.out" >&2; exit 1; }
case $body in *\'* | *\\*) echo "unexpected /health body: $body" >&2; exit 1 ;; esac

# --- nginx: the same body, certificate and protocols on one TLS port
nginx_port=$(free_port)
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
$(nginx_temp_paths "$work/nginx")
  keepalive_requests 1000000;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_certificate $work/leaf.pem;
  ssl_certificate_key $work/leaf.key;
  ssl_session_tickets off;
  ssl_session_cache off;
  server {
    listen 127.0.0.1:$nginx_port ssl http2;
    location = /health {
      default_type application/json;
      return 200 '$body';
    }
  }
}
EOF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
nginx_secure=(--cacert "$work/root.pem" --resolve "$domain:$nginx_port:127.0.0.1")
for _ in $(seq 100); do
  curl -sf "${nginx_secure[@]}" "https://$domain:$nginx_port/health" >/dev/null 2>&1 && break
  sleep 0.1
done
[ "$(curl -sf "${nginx_secure[@]}" "https://$domain:$nginx_port/health")" = "$body" ] ||
  { cat "$work/nginx/logs/error.log" >&2; exit 1; }

measure server-h1 h1 "https://127.0.0.1:$https_port/health" "$server_pid"
measure nginx-h1 h1 "https://127.0.0.1:$nginx_port/health" $(nginx_pids)
measure server-h2 h2 "https://127.0.0.1:$https_port/health" "$server_pid"
measure nginx-h2 h2 "https://127.0.0.1:$nginx_port/health" $(nginx_pids)
measure server-handshake tls-handshake "127.0.0.1:$https_port" "$server_pid"
measure nginx-handshake tls-handshake "127.0.0.1:$nginx_port" $(nginx_pids)

echo "HTTPS GET /health, ${seconds}s per case, $connections connections, $threads client threads" \
  "(h2load: $streams streams per connection); handshakes: one openssl s_time client, a full handshake each"
report h1 h2 handshake
