#!/usr/bin/env bash
# Runs clang-tidy-16 with the checks of .clang-tidy over the project's own sources (src,
# testing, tests, bench, fuzz; not the generated ones) and fails on any finding. Nothing is
# compiled: the tidy presets only write the compile commands (clang-16's flags).
#   scripts/tidy.sh            every file, read as the unity build compiles them (the .cpp files
#                              of a target together): what CI runs
#   scripts/tidy.sh 'src/support/'   only the files whose path matches the pattern, each on its
#                              own (which also shows that each compiles by itself)
# VZ_TIDY_JOBS sets how many run at once (default: one per CPU).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh" demo test ci
jobs=${VZ_TIDY_JOBS:-$(nproc)}
if [[ $# -eq 0 ]]; then
  cmake --preset tidy-unity >/dev/null
  run-clang-tidy-16 -p build/tidy-unity -quiet -j "$jobs" "^$root/build/tidy-unity/.*/Unity/unity_"
else
  cmake --preset tidy >/dev/null
  run-clang-tidy-16 -p build/tidy -quiet -j "$jobs" "^$root/(src|testing|tests|bench|fuzz)/.*$1"
fi
