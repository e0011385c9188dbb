#!/usr/bin/env bash
# Runs the application against the sample web apps in fixtures/: builds it with its init
# configuration (and release feed) pointed at a local publisher, publishes the apps as ZIP
# archives with an init.json, serves them on 127.0.0.1, and starts the application with its
# own config, data, cache and log folders under build/demo/home (kept between runs, so a second
# run restores the windows of the first). The publisher's folder, build/demo/publisher, is kept
# too: archives and an init.json already there (a version you published) are left as they
# are; only missing ones are made. The publisher stops when the application ends.
# The release feed must be https and the publisher speaks plain HTTP, so the feed points at a
# loopback port where nothing listens: each self-update check fails at once, on this machine.
#
#   scripts/demo.sh            # needs a display (X11 or Wayland)
#   VZ_DEMO_PORT=9000 scripts/demo.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
port=${VZ_DEMO_PORT:-8765}
build="$root/build/demo"
home="$build/home"
publisher="$build/publisher"
apps=(vesk-lantor-site vesk-zarn-bezel vesk-zarn-menu)
version=1.0.0

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display (DISPLAY or WAYLAND_DISPLAY) to show the windows on" >&2
  exit 1
fi

"$root/scripts/install-deps.sh" demo

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_WERROR=OFF \
  -DVZ_BUILD_TESTS=OFF -DVZ_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON \
  -DVZ_INIT_CONFIG_URL="http://127.0.0.1:$port/init.json" \
  -DVZ_RELEASE_ENDPOINT="https://127.0.0.1:1/releases/latest.json" >/dev/null
cmake --build "$build" -j "$(nproc)" --target vesk-zarn

# The publisher's folder: <app>/<version>.zip and init.json, made when missing.
for app in "${apps[@]}"; do
  mkdir -p "$publisher/$app"
  if [ ! -e "$publisher/$app/$version.zip" ]; then
    (cd "$root/fixtures/$app" && zip -q -r -X "$publisher/$app/$version.zip" .)
  fi
done
[ -e "$publisher/init.json" ] || cat >"$publisher/init.json" <<JSON
{
  "versions": {
    "vesk-lantor-site": "$version",
    "vesk-zarn-bezel": "$version",
    "vesk-zarn-menu": "$version"
  },
  "assetBaseUrls": ["http://127.0.0.1:$port"]
}
JSON

python3 -m http.server --bind 127.0.0.1 --directory "$publisher" "$port" >"$build/publisher.log" 2>&1 &
publisher_pid=$!
trap 'kill "$publisher_pid" 2>/dev/null || true' EXIT

# Wait (at most 10 s) until the publisher answers.
for _ in $(seq 1 100); do
  if python3 -c "import urllib.request,sys; urllib.request.urlopen('http://127.0.0.1:$port/init.json', timeout=1)" 2>/dev/null; then
    break
  fi
  if ! kill -0 "$publisher_pid" 2>/dev/null; then
    echo "demo: the publisher could not start on port $port (see $build/publisher.log)" >&2
    exit 1
  fi
  sleep 0.1
done

echo "demo: publisher on http://127.0.0.1:$port, state and logs under $home"
mkdir -p "$home"
status=0
XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" \
  XDG_CACHE_HOME="$home/cache" "$build/src/app/vesk-zarn" || status=$?
exit "$status"
