#!/bin/bash
# Compares DownloadManager::download with curl on the same 50 MiB archive served by nginx on a
# loopback port. Three sides, alternating run by run (the order rotating), after a warm-up:
#   ours          DownloadManager::download (writes a ".tmp" file, syncs it, renames it)
#   curl          curl -o (the data may still be in the page cache only when it ends)
#   curl+fsync    curl -o, then the file synced to disk: what ours promises when it returns
# Everything runs pinned: nginx to one CPU, the downloading side to another. Figures are the
# median of the runs with their range, and the throughput ratios of the medians.
#
# Usage: bench/download/run.sh [build-dir]   (default build/default)
# Environment: SERVER_CPUS (default 2), CLIENT_CPUS (default 4), RUNS (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/scripts/install-deps.sh" bench
build=${1:-$root/build/default}
bench=$build/bench/download/download_bench
[ -x "$bench" ] || { echo "build $bench first" >&2; exit 1; }
server_cpus=${SERVER_CPUS:-2}
client_cpus=${CLIENT_CPUS:-4}
runs=${RUNS:-5}
work=$(mktemp -d)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "uptime: $(uptime)"
echo "nginx on CPUs $server_cpus, downloads on CPUs $client_cpus; $runs runs per side, alternating"

# A 50 MiB archive of incompressible data, stored (the download never looks inside beyond
# the directory check).
mkdir -p "$work/src" "$work/www/bench"
head -c $((50 * 1024 * 1024)) /dev/urandom > "$work/src/blob.bin"
(cd "$work/src" && zip -q -0 "$work/www/bench/1.zip" blob.bin)
size=$(stat -c %s "$work/www/bench/1.zip")
# nginx workers may run as another user: let them read the archive.
chmod -R a+rX "$work"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  sendfile on;
  open_file_cache max=100 inactive=60s;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
taskset -c "$server_cpus" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
i=0
until curl -sf -o /dev/null "http://127.0.0.1:$port/bench/1.zip"; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "nginx did not start" >&2; tail -n 3 "$work/nginx/logs/error.log" >&2; exit 1; }
  sleep 0.05
done
url="http://127.0.0.1:$port/bench/1.zip"

# One run of a side: its wall time in seconds, after checking what it wrote.
run_side() {  # side
  local out=$work/out.zip t
  rm -f "$out"
  case $1 in
    ours)
      t=$(taskset -c "$client_cpus" "$bench" "http://127.0.0.1:$port" bench 1 1 | awk '{print $1}')
      ;;
    curl)
      t=$(taskset -c "$client_cpus" curl -sf -o "$out" -w '%{time_total}' "$url")
      cmp -s "$out" "$work/www/bench/1.zip" || { echo "curl wrote a different file" >&2; exit 1; }
      ;;
    curl+fsync)
      local start end
      start=$(date +%s.%N)
      taskset -c "$client_cpus" curl -sf -o "$out" "$url"
      taskset -c "$client_cpus" sync "$out"
      end=$(date +%s.%N)
      t=$(python3 -c "print($end - $start)")
      cmp -s "$out" "$work/www/bench/1.zip" || { echo "curl wrote a different file" >&2; exit 1; }
      ;;
  esac
  echo "$t"
}

sides=(ours curl curl+fsync)
for side in "${sides[@]}"; do run_side "$side" > /dev/null; done  # warm-up
declare -A times
for i in $(seq "$runs"); do
  for j in 0 1 2; do
    side=${sides[$(((i + j) % 3))]}
    times[$side]+="$(run_side "$side") "
  done
done

# DownloadManager::download checks that what it wrote opens as a ZIP archive before it keeps it.
python3 - "$size" "${times[ours]}" "${times[curl]}" "${times[curl+fsync]}" <<'PY'
import statistics, sys
size = int(sys.argv[1])
mib = size / (1 << 20)
sides = {"DownloadManager::download": sys.argv[2], "curl -o": sys.argv[3], "curl -o, then fsync": sys.argv[4]}
med = {}
print(f"archive {mib:.1f} MiB; wall time and throughput, median [range] of {len(sys.argv[2].split())} runs")
for name, text in sides.items():
    v = [float(x) for x in text.split()]
    med[name] = statistics.median(v)
    print(f"{name:27} {med[name]*1000:8.1f} ms [{min(v)*1000:.1f}-{max(v)*1000:.1f}]  {mib/med[name]:8.1f} MiB/s")
ours = med["DownloadManager::download"]
print(f"ours / curl throughput:             {med['curl -o'] / ours:.2f}")
print(f"ours / curl-then-fsync throughput:  {med['curl -o, then fsync'] / ours:.2f}")
PY
echo "uptime: $(uptime)"
