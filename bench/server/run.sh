#!/usr/bin/env bash
# Compares the local server with nginx on loopback, serving the same files (a 2 KiB page at
# -c1 and -c8, a 1 MiB script at -c1) with wrk, and times the mount of a 10,000-entry archive
# as a whole process against `zipinfo -1` on the same archive.
#
# Fair by construction: both servers run pinned to the same CPUs (nginx with one worker per
# CPU), wrk runs pinned to others, each side is warmed up, the sides alternate sample by
# sample, and every figure is the median of the samples with their range.
#
# Usage: bench/server/run.sh [build-dir]
# Environment: SERVER_CPUS (default 2,3), CLIENT_CPUS (default 4,5), SAMPLES (default 5),
#              SECS (seconds per wrk sample, default 3), MOUNT_RUNS (default 21).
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

rps() {  # url connections threads seconds
  taskset -c "$client_cpus" wrk -t"$3" -c"$2" -d"$4s" "$1" | awk '/Requests\/sec/{print $2}'
}
stats() {  # numbers... -> "median min max"
  python3 -c 'import sys, statistics as s; v=[float(x) for x in sys.argv[1:]]; print(f"{s.median(v):.0f} {min(v):.0f} {max(v):.0f}")' "$@"
}

printf '\n%-11s %-4s %24s %24s %18s\n' file conn "nginx req/s med [range]" "ours req/s med [range]" "ratio med [range]"
for spec in "small.html 1 1" "small.html 8 2" "big.js 1 1"; do
  read -r f c t <<<"$spec"
  n_url="http://127.0.0.1:$nginx_port/app/$f"
  o_url="http://127.0.0.1:$our_port/app/$f"
  rps "$n_url" "$c" "$t" 1 > /dev/null  # warm-up
  rps "$o_url" "$c" "$t" 1 > /dev/null
  ns=() os=() rs=()
  for i in $(seq "$samples"); do
    # Alternate which side goes first, so a drift in the machine's load hits both alike.
    if (( i % 2 )); then n=$(rps "$n_url" "$c" "$t" "$secs"); o=$(rps "$o_url" "$c" "$t" "$secs")
    else o=$(rps "$o_url" "$c" "$t" "$secs"); n=$(rps "$n_url" "$c" "$t" "$secs"); fi
    ns+=("$n") os+=("$o") rs+=("$(python3 -c "print($o/$n)")")
  done
  read -r nm nl nh <<<"$(stats "${ns[@]}")"
  read -r om ol oh <<<"$(stats "${os[@]}")"
  ratio=$(python3 -c 'import sys, statistics as s; v=[float(x) for x in sys.argv[1:]]; print(f"{s.median(v):.2f} [{min(v):.2f}-{max(v):.2f}]")' "${rs[@]}")
  printf '%-11s %-4s %24s %24s %18s\n' "$f" "-c$c" "$nm [$nl-$nh]" "$om [$ol-$oh]" "$ratio"
done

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
