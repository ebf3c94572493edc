#!/usr/bin/env bash
# compile_cost.sh DIR [cmake options...]: builds the project into a new DIR
# without the compiler cache and prints the compiler's CPU time (user and
# system) summed over every step, the heaviest units first. CPU time, unlike
# the wall times of .ninja_log, does not grow when the machine is loaded.
# TARGETS, when set, names the targets to build instead of all.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
rm -rf "$dir"; mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
log="$dir/compile-cpu.log"
wrapper="$dir/timed-compile.sh"
cat >"$wrapper" <<WRAP
#!/usr/bin/env bash
# Runs one compile or link and appends "cpu_ms output" to the log.
out=unknown
prev=
for a in "\$@"; do [ "\$prev" = -o ] && out=\$a; prev=\$a; done
TIMEFORMAT="%3U %3S"
{ time "\$@" 2>&3; } 3>&2 2>"\$out.cpu" || { status=\$?; rm -f "\$out.cpu"; exit \$status; }
read -r user sys <"\$out.cpu"; rm -f "\$out.cpu"
awk -v u="\$user" -v s="\$sys" -v o="\$out" 'BEGIN { printf "%d %s\n", (u + s) * 1000, o }' >>"$log"
WRAP
chmod +x "$wrapper"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER="$wrapper" -DCMAKE_C_COMPILER_LAUNCHER="$wrapper" "$@" >/dev/null
start=$(date +%s)
cmake --build "$dir" -j "$(nproc)" ${TARGETS:+--target $TARGETS} >"$dir/build-output.log" 2>&1 || { tail -40 "$dir/build-output.log"; exit 1; }
end=$(date +%s)
sort -rn "$log" | head -25
awk '{ total += $1; n++ } END { printf "compile CPU: %.1f min over %d units\n", total / 60000, n }' "$log"
echo "wall: $((end - start)) s on $(nproc) cores"
