#!/bin/sh
# What the heap keeps of closed web views, the shell's GTK backend against WebKitGTK alone,
# and of messages delivered to a page: three samples of each, the sides alternating, on a
# private virtual X server.
#   taskset -c 2-7 bench/soak/heap.sh [build dir] [views per sample] [messages per sample]
set -eu
build=${1:-build/default}
views=${2:-200}
messages=${3:-100000}
for p in soak_heap soak_bare_views; do
  [ -x "$build/bench/soak/$p" ] || { echo "build the default preset first: $p" >&2; exit 1; }
done
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 4 -screen 0 1280x1024x24 -nolisten tcp 4>"$fifo" 2>/dev/null &
xvfb=$!
read -r number <"$fifo"
rm -f "$fifo"
trap 'kill $xvfb' EXIT
export DISPLAY=":$number" NO_AT_BRIDGE=1
data=$(mktemp -d)
export XDG_DATA_HOME="$data" XDG_CACHE_HOME="$data"
echo "uptime: $(uptime)"
"$build/bench/soak/soak_heap" views 20 >/dev/null      # warm-up
"$build/bench/soak/soak_bare_views" 20 >/dev/null 2>&1
for i in 1 2 3; do
  "$build/bench/soak/soak_heap" views "$views" || echo "views: sample failed"
  "$build/bench/soak/soak_bare_views" "$views" || echo "views (WebKitGTK alone): sample failed"
done
for i in 1 2 3; do
  "$build/bench/soak/soak_heap" messages "$messages" || echo "messages: sample failed"
done
echo "uptime: $(uptime)"
rm -rf "$data"
