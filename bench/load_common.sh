# Shared by the load benches: measuring tools, ports, CPU time and one
# measured load. Sourced, not run.

# The measuring tools (nginx-light, wrk, nghttp2-client, openssl), installed when missing.
install_load_tools() {
  local missing=()
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
  command -v wrk >/dev/null || missing+=(wrk)
  command -v h2load >/dev/null || missing+=(nghttp2-client)
  command -v openssl >/dev/null || missing+=(openssl)
  if ((${#missing[@]})); then
    local sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
}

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

# nginx's master and its workers.
nginx_pids() { echo "$nginx_pid" $(ps -o pid= --ppid "$nginx_pid"); }

# Waits for "SERVER_READY port=PORT" in FILE.
await_server_ready() {
  local port=$1 file=$2
  for _ in $(seq 100); do
    grep -q "SERVER_READY port=$port" "$file" && return 0
    sleep 0.1
  done
  cat "$file" >&2
  return 1
}

# The temp paths of an nginx prefix, for an http block.
nginx_temp_paths() {
  local prefix=$1
  printf '  client_body_temp_path %s/body;\n  proxy_temp_path %s/proxy;\n  fastcgi_temp_path %s/fastcgi;\n' \
    "$prefix" "$prefix" "$prefix"
  printf '  uwsgi_temp_path %s/uwsgi;\n  scgi_temp_path %s/scgi;\n' "$prefix" "$prefix"
}

ticks_per_second=$(getconf CLK_TCK)
declare -A rps cpu_us

# measure NAME PROTOCOL URL PIDS...: PROTOCOL h1 loads through wrk, h2
# through h2load, tls-handshake opens new TLS connections with openssl
# s_time (URL is then host:port). Sets rps[NAME] and cpu_us[NAME].
measure() {
  local name=$1 protocol=$2 url=$3
  shift 3
  local before after done_requests elapsed
  before=$(cpu_ticks "$@")
  case $protocol in
    h1)
      wrk -t "$threads" -c "$connections" -d "${seconds}s" "$url" >"$work/load.out"
      done_requests=$(sed -n 's/^ *\([0-9]*\) requests in .*/\1/p' "$work/load.out")
      if grep -q "Non-2xx" "$work/load.out"; then cat "$work/load.out" >&2; exit 1; fi
      elapsed=$(sed -n 's/^ *[0-9]* requests in \([0-9.]*\)\(m\?s\),.*/\1 \2/p' "$work/load.out" |
        awk '{ print ($2 == "ms") ? $1 / 1000 : $1 }')
      ;;
    h2)
      h2load -t "$threads" -c "$connections" -m "$streams" -D "$seconds" "$url" >"$work/load.out"
      done_requests=$(sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p' "$work/load.out")
      elapsed=$(sed -n 's/^finished in \([0-9.]*\)\(m\?s\),.*/\1 \2/p' "$work/load.out" |
        awk '{ print ($2 == "ms") ? $1 / 1000 : $1 }')
      ;;
    tls-handshake)
      openssl s_time -connect "$url" -new -time "$seconds" >"$work/load.out" 2>&1 </dev/null
      done_requests=$(sed -n 's/^\([0-9]*\) connections in [0-9.]* real seconds.*/\1/p' "$work/load.out")
      elapsed=$(sed -n 's/^[0-9]* connections in \([0-9.]*\) real seconds.*/\1/p' "$work/load.out")
      ;;
  esac
  after=$(cpu_ticks "$@")
  [ -n "$done_requests" ] && [ "$done_requests" -gt 0 ] || { cat "$work/load.out" >&2; exit 1; }
  rps[$name]=$(awk -v n="$done_requests" -v s="$elapsed" 'BEGIN { printf "%.0f", n / s }')
  cpu_us[$name]=$(awk -v t=$((after - before)) -v hz="$ticks_per_second" -v n="$done_requests" \
    'BEGIN { printf "%.2f", t * 1e6 / hz / n }')
}

# report CASE...: one line for nginx and one for the server per case, with
# the server's ratios to nginx.
report() {
  printf '%-14s %-7s %12s %16s %10s %10s\n' case target "per second" "CPU us/each" "rate ratio" "CPU ratio"
  local case
  for case in "$@"; do
    printf '%-14s %-7s %12s %16s\n' "$case" nginx "${rps[nginx-$case]}" "${cpu_us[nginx-$case]}"
    printf '%-14s %-7s %12s %16s %10s %10s\n' "$case" server "${rps[server-$case]}" "${cpu_us[server-$case]}" \
      "$(awk -v a="${rps[server-$case]}" -v b="${rps[nginx-$case]}" 'BEGIN { printf "%.2f", a / b }')" \
      "$(awk -v a="${cpu_us[server-$case]}" -v b="${cpu_us[nginx-$case]}" 'BEGIN { printf "%.2f", a / b }')"
  done
}

# write_jobs_file PATH COUNT: COUNT records of finished jobs, as a busy server leaves them.
write_jobs_file() {
  python3 - "$1" "$2" <<'PY'
import json, sys, time, uuid
path, count = sys.argv[1], int(sys.argv[2])
now = int(time.time())
records = []
for i in range(count):
    records.append({
        "submission_fingerprint": uuid.uuid4().hex * 2,
        "client_metadata": {"application": "bench", "application_verification": "declared", "category": "conversation"},
        "admission_context": 8192,
        "admission_model_fingerprint": uuid.uuid4().hex * 2,
        "execution": {"model_fingerprint": uuid.uuid4().hex * 2, "model": "m1", "engine": "standin",
                      "profile_revision": 1, "context": 8192, "backend": "cpu", "device": None,
                      "observed_at": now - 90},
        "id": str(uuid.uuid4()), "owner": "key:%d" % (i % 7), "fingerprint": uuid.uuid4().hex * 2,
        "idempotency": None, "receipt_hash": uuid.uuid4().hex * 2, "created_at": now - 100,
        "started_at": now - 95, "completed_at": now - 80, "status": "completed", "error": None,
        "result_unavailable": "RESULT_EXPIRED", "model": "m1", "engine": "standin", "profile_revision": 1,
        "priority": "interactive", "kind": "inference"})
with open(path, "w") as f:
    json.dump(records, f, indent=2)
PY
}

# The built server, the data folder's fixture and the stand-in engine of BUILD
# ($server, $fixture, $engine); exits when one is missing.
standin_programs() {
  server="$1/ai-server/tavrin-ai-server"
  fixture="$1/test-support/tavrin-server-fixture"
  engine="$1/test-support/tavrin-standin-engine"
  local program
  for program in "$server" "$fixture" "$engine"; do
    [ -x "$program" ] || { echo "no $program: build first" >&2; exit 1; }
  done
}

# A work folder ($work) and the server under test ($server_pid, once started), both gone at exit.
work_folder_and_server() {
  work=$(mktemp -d)
  server_pid=
  trap 'stop_server; rm -rf "$work"' EXIT
}
stop_server() {
  [ -n "$server_pid" ] || return 0
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

# A bench on a LAN, run as root: a work folder ($work) and a network
# namespace of its own named after NAME ($netns), its loopback up with the
# addresses of the `ip -batch` file that MAKE_ADDRESSES writes to its first
# argument, and ports enough for connections in their TIME_WAIT; the server
# and the /health prober started in it ($server_pid, $health_pid), the
# namespace and the folder all gone at exit.
lan_namespace() {
  local name=$1 make_addresses=$2
  [ "$(id -u)" -eq 0 ] || { echo "network namespaces need root" >&2; exit 1; }
  work=$(mktemp -d)
  netns=$name-$$
  server_pid=
  health_pid=
  trap lan_cleanup EXIT
  ip netns add "$netns"
  ip -n "$netns" link set lo up
  "$make_addresses" "$work/addresses"
  ip -n "$netns" -batch "$work/addresses"
  ip netns exec "$netns" sysctl -q -w net.ipv4.ip_local_port_range="1024 65000" net.ipv4.tcp_tw_reuse=1
}
lan_cleanup() {
  local pid
  for pid in $health_pid $server_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $health_pid $server_pid; do wait "$pid" 2>/dev/null || true; done
  ip netns delete "$netns" 2>/dev/null || true
  rm -rf "$work"
}
