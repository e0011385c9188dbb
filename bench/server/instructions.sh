#!/usr/bin/env bash
# User-space instructions one request costs a server, counted by callgrind: unlike times,
# the count does not depend on how busy the machine is (the kernel's share is not in it;
# cost.sh counts system calls). The server runs under callgrind, the counters are zeroed
# after a first request, wrk sends requests at one connection for a while, and the
# instructions counted are divided by the requests answered.
#
# Usage: bench/server/instructions.sh <label> <server command that prints "port N"...>
# e.g.   bench/server/instructions.sh ours build/default/bench/server/server_bench serve app.zip app
# Environment: TARGET (default /app/small.html), SECS (default 3), CLIENT_CPUS (default 4).
set -euo pipefail
"$(dirname "$0")/../../scripts/install-deps.sh" bench
label=$1
shift
target=${TARGET:-/app/small.html}
secs=${SECS:-3}
client_cpus=${CLIENT_CPUS:-4}
work=$(mktemp -d)
valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p" "$@" > "$work/out" 2> "$work/err" &
server=$!
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 300); do grep -q '^port ' "$work/out" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/^port /{print $2}' "$work/out")
[ -n "$port" ] || { echo "$label: the server did not start"; cat "$work/err"; exit 1; }
url="http://127.0.0.1:$port$target"
curl -sf -o /dev/null "$url"
callgrind_control -z "$server" > /dev/null 2>&1
requests=$(taskset -c "$client_cpus" wrk -t1 -c1 -d"${secs}s" "$url" | awk '/requests in/{print $1}')
callgrind_control -d "$server" > /dev/null 2>&1
total=$(callgrind_annotate "$(ls "$work"/cg.*.1)" 2> /dev/null | awk '/PROGRAM TOTALS/{gsub(",", "", $1); print $1}')
python3 -c "print(f'$label: {$total / $requests:.0f} instructions per request (user space, {$requests} requests)')"
