# Sourced by the server benchmarks: writes the config of an nginx that serves `root` on a
# loopback `port` with `workers` worker processes, everything under `dir` (nothing under
# system paths), tuned as the local server is (no access log, TCP_NODELAY, keep-alive).
#   write_nginx_conf <dir> <workers> <port> <root>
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
