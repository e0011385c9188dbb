#!/usr/bin/env bash
# Runs every fuzz target for a short fixed time on a copy of its corpus and fails when any
# target finds a crash, leak, timeout or failed property (the input is kept under
# <build>/fuzz-findings/<target>/). Usage: fuzz/smoke.sh [build dir] [seconds per target]
# The mutations follow a fixed seed (FUZZ_SEED, default 1), so a run that fails in CI fails the
# same way here, and a longer run here covers what a shorter one does.
set -euo pipefail
cd "$(dirname "$0")/.."
source fuzz/targets.sh
build=${1:-build/fuzz}
seconds=${2:-3}
findings="$build/fuzz-findings"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=()
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  exe="$build/fuzz/fuzz_$name"
  if [[ ! -x $exe ]]; then
    echo "$name: no executable $exe"
    failed+=("$name")
    continue
  fi
  mkdir -p "$work/$name/new" "$work/$name/artifacts"
  args=(-seed="${FUZZ_SEED:-1}" -max_total_time="$seconds" -timeout="$(timeout_for "$name")" -rss_limit_mb=2048
        -malloc_limit_mb="$fuzz_malloc_limit_mb"
        -print_final_stats=1 -artifact_prefix="$work/$name/artifacts/")
  dict=$(dict_for "$name")
  if [[ -n $dict ]]; then args+=(-dict="$dict"); fi
  if "$exe" "${args[@]}" "$work/$name/new" "$corpus" >"$work/$name/log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name/log")
    echo "$name: ok, $execs executions"
  else
    echo "$name: FAILED"
    tail -n 60 "$work/$name/log"
    mkdir -p "$findings/$name"
    cp "$work/$name/artifacts/"* "$findings/$name/" 2>/dev/null || true
    echo "$name: input kept in $findings/$name/"
    failed+=("$name")
  fi
done
# Every fuzz executable has a corpus (a target added without one would never run here).
for exe in "$build"/fuzz/fuzz_*; do
  name=${exe##*/fuzz_}
  if [[ ! -d fuzz/corpus/$name ]]; then
    echo "$name: no corpus in fuzz/corpus/$name"
    failed+=("$name")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz smoke run failed: ${failed[*]}"
  exit 1
fi
echo "fuzz smoke run: all targets ok"
