#!/usr/bin/env bash
# What one request costs the server, measured in ways a busy machine disturbs little: the
# server process's CPU time (task-clock) and its system calls, both per request, over wrk
# runs at one connection. Sides:
#   nginx   the 2 KiB page from disk
#   ours    the same page from a deflated archive (server_bench serve: lookup, read, inflate,
#           CRC check, answer)
#   bytes   our HTTP layer alone answering the page's bytes from memory (server_bench bytes)
#   mhd     libmicrohttpd doing the same (mhd_bench; only when it was built)
# Every side runs pinned to the same CPU, wrk to another; each is warmed up and the sides
# alternate sample by sample (the order rotating); figures are medians with their range.
#
# Usage: bench/server/cost.sh [build-dir]
# Environment: SERVER_CPUS (default 2), CLIENT_CPUS (default 4), SAMPLES (default 5),
#              SECS (seconds per sample, default 3).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/../../scripts/install-deps.sh" bench
source "$here/nginx.sh"
build=${1:-$here/../../build/default}
server_cpus=${SERVER_CPUS:-2}
client_cpus=${CLIENT_CPUS:-4}
samples=${SAMPLES:-5}
secs=${SECS:-3}
bench=$build/bench/server/server_bench
mhd=$build/bench/server/mhd_bench
[ -x "$bench" ] || { echo "build server_bench first (cmake --build build/default --target server_bench)"; exit 1; }
command -v perf > /dev/null || { echo "perf is needed"; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers may run as an unprivileged user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "uptime: $(uptime)"
mkdir -p "$work/site/app" "$work/nginx/logs"
python3 - "$work" <<'PY'
import os, random, sys, zipfile
work = sys.argv[1]
random.seed(1)
words = ["const ", "let ", "function ", "return ", "x", "y", "=", "(", ")", "{", "}", ";\n", "1", "\"s\""]
out, size = [], 0
while size < 2048:
    w = random.choice(words); out.append(w); size += len(w)
small = "".join(out)[:2048]
open(os.path.join(work, "site", "app", "small.html"), "w").write(small)
with zipfile.ZipFile(os.path.join(work, "app.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("index.html", "<p>home</p>")
    z.writestr("small.html", small)
PY

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
nginx_port=$(free_port)
write_nginx_conf "$work/nginx" 1 "$nginx_port" "$work/site"

declare -A port pid
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
port[nginx]=$nginx_port
# Starts a server that prints "port N" and records its port and process.
start() {  # name command...
  local name=$1
  shift
  taskset -c "$server_cpus" "$@" > "$work/$name.out" &
  pids+=($!)
  pid[$name]=$!
  for _ in $(seq 100); do grep -q '^port ' "$work/$name.out" 2>/dev/null && break; sleep 0.1; done
  port[$name]=$(awk '/^port /{print $2}' "$work/$name.out")
}
start ours "$bench" serve "$work/app.zip" app
start bytes "$bench" bytes "$work/site/app/small.html"
sides=(nginx ours bytes)
if [ -x "$mhd" ]; then
  start mhd "$mhd" "$work/site/app/small.html"
  sides+=(mhd)
fi
for _ in $(seq 100); do [ -s "$work/nginx/nginx.pid" ] && curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break; sleep 0.1; done
# nginx answers from its worker: that is the process to measure.
pid[nginx]=$(pgrep -P "$(cat "$work/nginx/nginx.pid")" | head -1)
echo "servers on CPU $server_cpus (one event-loop thread busy each), wrk on CPU $client_cpus; $samples samples of ${secs}s per side"

url() { echo "http://127.0.0.1:${port[$1]}/app/small.html"; }
for side in "${sides[@]}"; do
  curl -sf "$(url "$side")" | cmp - "$work/site/app/small.html" || { echo "wrong content from $side"; exit 1; }
done

# One sample: requests served, server CPU time and system calls over a wrk run.
sample() {  # side -> "cpu_us_per_request syscalls_per_request requests_per_second"
  local side=$1
  perf stat -x, -e task-clock,raw_syscalls:sys_enter -p "${pid[$side]}" -o "$work/perf.$side" &
  local perf_pid=$!
  local out
  out=$(taskset -c "$client_cpus" wrk -t1 -c1 -d"${secs}s" "$(url "$side")")
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  local requests rps cpu calls
  requests=$(awk '/requests in/{print $1}' <<<"$out")
  rps=$(awk '/Requests\/sec/{print $2}' <<<"$out")
  cpu=$(awk -F, '/task-clock/{print $1}' "$work/perf.$side")
  calls=$(awk -F, '/raw_syscalls/{print $1}' "$work/perf.$side")
  python3 -c "print($cpu * 1000 / $requests, $calls / $requests, $rps)"
}

for side in "${sides[@]}"; do taskset -c "$client_cpus" wrk -t1 -c1 -d1s "$(url "$side")" > /dev/null; done  # warm-up
declare -A cpu calls rps
for i in $(seq "$samples"); do
  # Rotate the order so that a drift in the machine's load hits every side alike.
  n=${#sides[@]}
  for j in $(seq 0 $((n - 1))); do
    side=${sides[$(((i + j) % n))]}
    read -r c s r <<<"$(sample "$side")"
    cpu[$side]+="$c " calls[$side]+="$s " rps[$side]+="$r "
  done
done

summary() {  # format numbers... -> "median [min-max]"
  python3 -c 'import sys, statistics as s; f=sys.argv[1]; v=[float(x) for x in sys.argv[2:]]; print(f"{s.median(v):{f}} [{min(v):{f}}-{max(v):{f}}]")' "$@"
}
printf '\n%-6s %26s %24s %26s\n' side "CPU us/request med [range]" "syscalls/request" "req/s at -c1 med [range]"
for side in "${sides[@]}"; do
  # shellcheck disable=SC2086
  printf '%-6s %26s %24s %26s\n' "$side" "$(summary .1f ${cpu[$side]})" "$(summary .2f ${calls[$side]})" "$(summary .0f ${rps[$side]})"
done
echo "uptime: $(uptime)"
