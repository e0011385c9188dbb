#!/usr/bin/env bash
# Configures and builds one preset: scripts/build.sh [preset] [target...]
# (default preset, every target; the fuzz and tidy presets need the CI packages for clang).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-default}
shift || true
cd "$root"
case $preset in
  fuzz* | tidy*) "$root/scripts/install-deps.sh" demo test ci ;;
  *) "$root/scripts/install-deps.sh" demo test ;;
esac
cmake --preset "$preset" >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build --preset "$preset" -j "$(nproc)" "${targets[@]}"
