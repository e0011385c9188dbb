#!/usr/bin/env bash
# Compares the local server with nginx on loopback (wrk, -c1 and -c8, a 2 KiB file and a
# 1 MiB script), and the mount of a 10,000-entry archive with `unzip -l`.
# Usage: bench/server/run.sh [build-dir] [seconds per wrk run]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/default}
secs=${2:-5}
bench=$build/bench/server/server_bench
[ -x "$bench" ] || { echo "build server_bench first (cmake --build --preset default)"; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as an unprivileged user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Fixture: the same two files in an archive (deflated, as web-app archives are) and on disk.
mkdir -p "$work/site/app"
python3 - "$work" <<'PY'
import os, random, sys, zipfile
work = sys.argv[1]
random.seed(1)
words = ["const ", "let ", "function ", "return ", "x", "y", "=", "(", ")", "{", "}", ";\n", "1", "\"s\""]
def text(n):
    out = []
    size = 0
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
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/html html; application/javascript js; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/site;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)

"$bench" serve "$work/app.zip" app > "$work/ours.out" &
pids+=($!)
for _ in $(seq 50); do grep -q '^port ' "$work/ours.out" 2>/dev/null && break; sleep 0.1; done
our_port=$(awk '/^port /{print $2}' "$work/ours.out")
"$bench" bytes "$work/site/app/small.html" > "$work/bare.out" &
pids+=($!)
for _ in $(seq 50); do grep -q '^port ' "$work/bare.out" 2>/dev/null && break; sleep 0.1; done
bare_port=$(awk '/^port /{print $2}' "$work/bare.out")
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break; sleep 0.1; done

rps() {  # url connections threads
  wrk -t"$3" -c"$2" -d"${secs}s" "$1" | awk '/Requests\/sec/{print $2}'
}
for f in small.html big.js; do
  for u in "http://127.0.0.1:$nginx_port/app/$f" "http://127.0.0.1:$our_port/app/$f"; do
    curl -sf "$u" | cmp - "$work/site/app/$f" || { echo "wrong content from $u"; curl -si "$u" | head -12; exit 1; }
  done
done

printf '%-11s %-4s %12s %12s %7s\n' file conn "nginx req/s" "ours req/s" ratio
for f in small.html big.js; do
  for c in 1 8; do
    t=$(( c == 1 ? 1 : 4 ))
    n=$(rps "http://127.0.0.1:$nginx_port/app/$f" $c $t)
    o=$(rps "http://127.0.0.1:$our_port/app/$f" $c $t)
    printf '%-11s %-4s %12s %12s %7s\n' "$f" "-c$c" "$n" "$o" "$(python3 -c "print(f'{$o/$n:.2f}')")"
  done
done

n=$(rps "http://127.0.0.1:$nginx_port/app/small.html" 1 1)
o=$(rps "http://127.0.0.1:$bare_port/app/small.html" 1 1)
printf '%-11s %-4s %12s %12s %7s  (server layer alone: fixed bytes, no store)\n' small.html -c1 "$n" "$o" \
  "$(python3 -c "print(f'{$o/$n:.2f}')")"

echo
"$bench" mount "$work/many.zip" 15
python3 - "$work/many.zip" <<'PY'
import subprocess, sys, time
runs = []
for _ in range(15):
    t = time.perf_counter()
    subprocess.run(["unzip", "-l", sys.argv[1]], stdout=subprocess.DEVNULL, check=True)
    runs.append((time.perf_counter() - t) * 1000)
runs.sort()
print(f"unzip -l of the same archive: median {runs[len(runs)//2]:.2f} ms, best {runs[0]:.2f} ms (15 runs, whole process)")
PY
