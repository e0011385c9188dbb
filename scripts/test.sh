#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs the tests of one preset.
#   scripts/test.sh                 every test, default preset
#   scripts/test.sh asan            every test under AddressSanitizer + UBSan
#   scripts/test.sh tsan -L concurrency   only the tests labelled "concurrency"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-default}
shift || true
"$root/scripts/build.sh" "$preset"
cd "$root/build/$preset"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp}
ctest --output-on-failure --no-tests=error --timeout 600 -j "$(nproc)" "$@"
