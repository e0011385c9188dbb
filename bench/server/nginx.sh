# Sourced by the server benchmarks.
#
# write_nginx_conf <dir> <workers> <port> <root>: writes the config of an nginx that serves
# `root` on a loopback `port` with `workers` worker processes, everything under `dir` (nothing
# under system paths), as people run it for static files: open_file_cache on (descriptors
# and sizes of the files kept between requests), sendfile on, no access log, TCP_NODELAY,
# keep-alive.
write_nginx_conf() {
  local dir=$1 workers=$2 port=$3 root=$4
  mkdir -p "$dir/logs"
  cat > "$dir/nginx.conf" <<CONF
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  open_file_cache max=1000 inactive=60s;
  open_file_cache_valid 60s;
  open_file_cache_errors on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  types { text/html html; application/javascript js; }
  server {
    listen 127.0.0.1:$port;
    root $root;
  }
}
CONF
}

# wrk_run <cpus> <url> <connections> <threads> <seconds> [wrk options...]: runs wrk pinned to
# `cpus` and prints "requests req/s socket-errors non-2xx", the last two counted from wrk's
# "Socket errors" and "Non-2xx or 3xx responses" lines (0 when it prints none).
wrk_run() {
  local cpus=$1 url=$2 connections=$3 threads=$4 seconds=$5
  shift 5
  local out
  out=$(taskset -c "$cpus" wrk -t"$threads" -c"$connections" -d"${seconds}s" "$@" "$url")
  awk '/requests in/ { requests = $1 }
       /Requests\/sec/ { rps = $2 }
       /Socket errors/ { gsub(/[^0-9 ]/, " "); for (i = 1; i <= NF; i++) socket += $i }
       /Non-2xx or 3xx responses/ { non2xx = $NF }
       END { printf "%.0f %s %.0f %.0f\n", requests, rps, socket, non2xx }' <<<"$out"
}

# cpu_ns <pid>...: CPU time all threads of the processes have used, in nanoseconds.
cpu_ns() {
  local p
  for p in "$@"; do cat /proc/"$p"/task/*/schedstat; done | awk '{ s += $1 } END { printf "%.0f\n", s }'
}
