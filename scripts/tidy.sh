#!/usr/bin/env bash
# Runs clang-tidy-16 with the checks of .clang-tidy over the project's own sources (src,
# testing, tests, bench, fuzz; not the generated ones) and fails on any finding.
#   scripts/tidy.sh                 every file, $(nproc) at a time
#   scripts/tidy.sh 'src/support/'  only the files whose path matches the pattern
# Nothing is compiled: the tidy preset only writes the compile commands (clang-16's flags).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
cmake --preset tidy >/dev/null
files="^$root/(src|testing|tests|bench|fuzz)/"
if [[ $# -gt 0 ]]; then
  files="$files.*$1"
fi
run-clang-tidy-16 -p build/tidy -quiet -j "${VZ_TIDY_JOBS:-$(nproc)}" "$files"
