#!/usr/bin/env bash
# Start-up time of the GTK backend against bare WebKitGTK, both with a web process per view:
# each program runs 5 times on a private virtual X server, the first side alternating from
# one round to the next; prints every run, both medians and their ratio. Pin it, e.g.
#   taskset -c 2-5 bench/gtk-startup/run.sh [build dir, default build/default]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
bare=$build/bench/gtk-startup/gtk_startup_bare
ours=$build/bench/gtk-startup/gtk_startup_backend
[[ -x $bare && -x $ours ]] || { echo "build the default preset first" >&2; exit 1; }

work=$(mktemp -d)
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
export XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
unset DBUS_SESSION_BUS_ADDRESS

urls=()
for i in 1 2 3; do
  printf '<!doctype html><title>page %s</title><body style="background:#%s">page %s</body>\n' \
    "$i" "$(printf '%02x%02x%02x' $((i * 60)) 120 200)" "$i" >"$work/page$i.html"
  urls+=("file://$work/page$i.html")
done

measure() {
  local start out
  start=$(date +%s%N)
  out=$("$1" "$start" "${urls[@]}")
  sed -E 's/.* ([0-9.]+) ms/\1/' <<<"$out"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

uptime
bare_times=() ours_times=()
for round in 1 2 3 4 5; do
  if ((round % 2)); then
    bare_times+=("$(measure "$bare")")
    ours_times+=("$(measure "$ours")")
  else
    ours_times+=("$(measure "$ours")")
    bare_times+=("$(measure "$bare")")
  fi
done
bare_median=$(printf '%s\n' "${bare_times[@]}" | median)
ours_median=$(printf '%s\n' "${ours_times[@]}" | median)
echo "bare WebKitGTK runs (ms): ${bare_times[*]}"
echo "GtkBackend runs (ms):     ${ours_times[*]}"
echo "median bare:       $bare_median ms"
echo "median GtkBackend: $ours_median ms"
awk -v a="$ours_median" -v b="$bare_median" 'BEGIN {printf "ratio: %.3f (target <= 1.1)\n", a / b}'
uptime
