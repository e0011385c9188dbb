#!/usr/bin/env bash
# Compares the local server with nginx on loopback, serving the same files with wrk: a 2 KiB
# page at -c1 and -c8, a 1 MiB script at -c1 and -c8, the page at -c256 (as many connections as
# the local server takes), and the page at about 1,000 requests per second on one connection
# (each request 1 ms after the last answer), where the figure is the servers' CPU time per
# request. It also times the mount of a 10,000-entry archive as a whole process against
# `zipinfo -1` on the same archive.
#
# nginx runs as people run it for static files: open_file_cache on, sendfile on (see nginx.sh).
# Every wrk run's socket errors and non-2xx answers are counted and printed; the script fails
# when any side had one.
#
# Fair by construction: both servers run pinned to the same CPUs (nginx with one worker per
# CPU), wrk runs pinned to others, each side is warmed up, the sides alternate sample by
# sample, and every figure is the median of the samples with their range.
#
# Usage: bench/server/run.sh [build-dir]
# Environment: SERVER_CPUS (default 2,3), CLIENT_CPUS (default 4,5), SAMPLES (default 5),
#              SECS (seconds per wrk sample, default 3), MOUNT_RUNS (default 21),
#              CASES (default all: "small.html:1 small.html:8 big.js:1 big.js:8 small.html:256 paced").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/../../scripts/install-deps.sh" bench
source "$here/nginx.sh"
build=${1:-$here/../../build/default}
server_cpus=${SERVER_CPUS:-2,3}
client_cpus=${CLIENT_CPUS:-4,5}
samples=${SAMPLES:-5}
secs=${SECS:-3}
mount_runs=${MOUNT_RUNS:-21}
cases=${CASES:-small.html:1 small.html:8 big.js:1 big.js:8 small.html:256 paced}
bench=$build/bench/server/server_bench
[ -x "$bench" ] || { echo "build server_bench first (cmake --build build/default --target server_bench)"; exit 1; }
server_cpu_count=$(tr ',' '\n' <<<"$server_cpus" | wc -l)

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers may run as an unprivileged user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "uptime: $(uptime)"
echo "servers on CPUs $server_cpus, wrk on CPUs $client_cpus; $samples samples of ${secs}s per side, alternating"
echo "nginx: open_file_cache on, sendfile on, $server_cpu_count workers"

# Fixture: the same files in an archive (deflated, as web-app archives are) and on disk.
mkdir -p "$work/site/app"
python3 - "$work" <<'PY'
import os, random, sys, zipfile
work = sys.argv[1]
random.seed(1)
words = ["const ", "let ", "function ", "return ", "x", "y", "=", "(", ")", "{", "}", ";\n", "1", "\"s\""]
def text(n):
    out, size = [], 0
    while size < n:
        w = random.choice(words); out.append(w); size += len(w)
    return "".join(out)[:n]
small, big = text(2048), text(1 << 20)
for name, data in (("small.html", small), ("big.js", big)):
    open(os.path.join(work, "site", "app", name), "w").write(data)
with zipfile.ZipFile(os.path.join(work, "app.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("index.html", "<p>home</p>")
    z.writestr("small.html", small)
    z.writestr("big.js", big)
with zipfile.ZipFile(os.path.join(work, "many.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(10000):
        z.writestr(f"assets/dir{i % 100}/file{i}.js", f"export const v{i} = {i};\n")
PY

# nginx on a free loopback port with its own prefix and config (nothing under system paths).
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
write_nginx_conf "$work/nginx" $server_cpu_count "$nginx_port" "$work/site"
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)

taskset -c "$server_cpus" "$bench" serve "$work/app.zip" app > "$work/ours.out" &
pids+=($!)
for _ in $(seq 100); do grep -q '^port ' "$work/ours.out" 2>/dev/null && break; sleep 0.1; done
our_port=$(awk '/^port /{print $2}' "$work/ours.out")
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break; sleep 0.1; done

for f in small.html big.js; do
  for u in "http://127.0.0.1:$nginx_port/app/$f" "http://127.0.0.1:$our_port/app/$f"; do
    curl -sf "$u" | cmp - "$work/site/app/$f" || { echo "wrong content from $u"; curl -si "$u" | head -12; exit 1; }
  done
done

stats() {  # numbers... -> "median [min-max]"
  python3 -c 'import sys, statistics as s; v=[float(x) for x in sys.argv[1:]]; print(f"{s.median(v):.0f} [{min(v):.0f}-{max(v):.0f}]")' "$@"
}
ratio() {  # "ours nginx" pairs... -> "median [min-max]" of ours/nginx
  python3 -c 'import sys, statistics as s; v=[float(a)/float(b) for a, b in zip(sys.argv[1::2], sys.argv[2::2])]; print(f"{s.median(v):.2f} [{min(v):.2f}-{max(v):.2f}]")' "$@"
}
nginx_workers=$(pgrep -P "$(cat "$work/nginx/nginx.pid")" | tr '\n' ' ')
our_pid=${pids[1]}
printf 'function delay()\n  return 1\nend\n' > "$work/paced.lua"

errors=0
# One sample of a side: "value errors", the value being req/s, or CPU microseconds per
# request for the paced case.
sample() {  # side file connections
  local side=$1 f=$2 c=$3 url port pids_of
  if [ "$side" = nginx ]; then port=$nginx_port; pids_of=$nginx_workers; else port=$our_port; pids_of=$our_pid; fi
  url="http://127.0.0.1:$port/app/$f"
  if [ "$c" = paced ]; then
    local before after requests rps sock non2xx
    before=$(cpu_ns $pids_of)
    read -r requests rps sock non2xx <<<"$(wrk_run "$client_cpus" "$url" 1 1 "$secs" -s "$work/paced.lua")"
    after=$(cpu_ns $pids_of)
    echo "$(python3 -c "print(($after - $before) / 1000 / $requests)") $((sock + non2xx)) $rps"
  else
    local threads=1
    if (( c > 1 )); then threads=2; fi
    read -r requests rps sock non2xx <<<"$(wrk_run "$client_cpus" "$url" "$c" "$threads" "$secs")"
    echo "$rps $((sock + non2xx))"
  fi
}

printf '\n%-11s %-6s %26s %26s %18s %14s\n' file conn "nginx med [range]" "ours med [range]" "ours/nginx" "errors n/o"
for spec in $cases; do
  if [ "$spec" = paced ]; then f=small.html c=paced; else f=${spec%%:*} c=${spec#*:}; fi
  sample nginx "$f" "$c" > /dev/null  # warm-up
  sample ours "$f" "$c" > /dev/null
  ns=() os=() pairs=() n_err=0 o_err=0 n_rps=() o_rps=()
  for i in $(seq "$samples"); do
    # Alternate which side goes first, so a drift in the machine's load hits both alike.
    if (( i % 2 )); then read -r n ne nr <<<"$(sample nginx "$f" "$c")"; read -r o oe or_ <<<"$(sample ours "$f" "$c")"
    else read -r o oe or_ <<<"$(sample ours "$f" "$c")"; read -r n ne nr <<<"$(sample nginx "$f" "$c")"; fi
    ns+=("$n") os+=("$o") pairs+=("$o" "$n") n_err=$((n_err + ne)) o_err=$((o_err + oe))
    n_rps+=("${nr:-0}") o_rps+=("${or_:-0}")
  done
  errors=$((errors + n_err + o_err))
  if [ "$c" = paced ]; then
    printf '%-11s %-6s %26s %26s %18s %14s\n' "$f" "paced" "$(stats "${ns[@]}") us/req" "$(stats "${os[@]}") us/req" \
      "$(ratio "${pairs[@]}")" "$n_err/$o_err"
    echo "  (CPU per request at: nginx $(stats "${n_rps[@]}") req/s, ours $(stats "${o_rps[@]}") req/s)"
  else
    printf '%-11s %-6s %26s %26s %18s %14s\n' "$f" "-c$c" "$(stats "${ns[@]}") req/s" "$(stats "${os[@]}") req/s" \
      "$(ratio "${pairs[@]}")" "$n_err/$o_err"
  fi
done
if (( errors > 0 )); then
  echo "FAILED: $errors socket errors or non-2xx answers (wrk); the figures above do not count"
  exit 1
fi

echo
python3 - "$bench" "$work/many.zip" "$mount_runs" "$server_cpus" <<'PY'
import os, statistics, subprocess, sys, time
bench, archive, runs, cpus = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
sides = {
    "ours (mount-once)": ["taskset", "-c", cpus, bench, "mount-once", archive],
    "zipinfo -1": ["taskset", "-c", cpus, "zipinfo", "-1", archive],
}
wall = {k: [] for k in sides}
cpu = {k: [] for k in sides}  # user + system time of the process: less disturbed by a busy machine
def run(cmd):
    t = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        sys.exit(f"{cmd} failed")
    return (time.perf_counter() - t) * 1000, (usage.ru_utime + usage.ru_stime) * 1000
for cmd in sides.values():  # warm-up: page cache and binaries
    run(cmd)
for i in range(runs):
    order = list(sides.items()) if i % 2 == 0 else list(reversed(sides.items()))
    for name, cmd in order:
        w, c = run(cmd)
        wall[name].append(w)
        cpu[name].append(c)
for name in sides:
    w, c = wall[name], cpu[name]
    print(f"{name:18} wall median {statistics.median(w):7.2f} ms [{min(w):.2f}-{max(w):.2f}]   "
          f"cpu median {statistics.median(c):6.2f} ms [{min(c):.2f}-{max(c):.2f}]  ({runs} runs, whole process)")
names = list(sides)
print(f"mount of 10,000 entries / zipinfo -1: wall {statistics.median(wall[names[0]]) / statistics.median(wall[names[1]]):.2f}, "
      f"cpu {statistics.median(cpu[names[0]]) / statistics.median(cpu[names[1]]):.2f} (median over median)")
PY
echo "uptime: $(uptime)"
