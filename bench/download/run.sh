#!/bin/sh
# Compares DownloadManager::download with `curl -o` on the same 50 MiB archive served by
# nginx on a loopback port: median of 5 runs each, then the throughput ratio.
# Usage: bench/download/run.sh [build-dir]   (default build/default)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/scripts/install-deps.sh" bench
build=${1:-$root/build/default}
bench=$build/bench/download/download_bench
[ -x "$bench" ] || { echo "build $bench first" >&2; exit 1; }
runs=5
work=$(mktemp -d)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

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
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
i=0
until curl -sf -o /dev/null "http://127.0.0.1:$port/bench/1.zip"; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "nginx did not start" >&2; tail -n 3 "$work/nginx/logs/error.log" >&2; exit 1; }
  sleep 0.05
done

url="http://127.0.0.1:$port/bench/1.zip"
curl_times=""
for _ in $(seq $runs); do
  rm -f "$work/out.zip"
  t=$(curl -s -o "$work/out.zip" -w '%{time_total}' "$url")
  curl_times="$curl_times $t"
done
curl_median=$(echo $curl_times | tr ' ' '\n' | sort -g | sed -n "$(( (runs + 1) / 2 ))p")
ours=$("$bench" "http://127.0.0.1:$port" bench 1 $runs)
ours_median=${ours%% *}

python3 - "$size" "$curl_median" "$ours_median" <<PY
import sys
size, curl_s, ours_s = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
mib = size / (1 << 20)
print(f"archive {mib:.1f} MiB, median of $runs runs")
print(f"curl -o                   {curl_s*1000:8.1f} ms  {mib/curl_s:8.1f} MiB/s")
print(f"DownloadManager::download {ours_s*1000:8.1f} ms  {mib/ours_s:8.1f} MiB/s")
print(f"ratio (ours / curl throughput) {curl_s/ours_s:.2f}")
PY
