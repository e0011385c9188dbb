#!/usr/bin/env bash
# Configures and builds one preset (default, asan or tsan): scripts/build.sh [preset]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-default}
cd "$root"
"$root/scripts/install-deps.sh"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
