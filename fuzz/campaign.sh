#!/usr/bin/env bash
# A long local fuzzing campaign: each target runs for the given minutes on its corpus (grown
# in build/fuzz-campaign/<target>/corpus, seeded from fuzz/corpus/<target>), then the grown
# corpus is replayed by the coverage build to measure line coverage of the target's sources.
# Prints per target: executions, new corpus size, findings and line coverage.
#
#   fuzz/campaign.sh [minutes per target] [target...]     (default: 10 minutes, every target)
#   CPUS=6,7 pins the campaign to those CPUs and runs one target per CPU at a time.
#
# Needs the fuzz and fuzz-coverage presets built (target `fuzzers`) and llvm-16's profdata/cov.
# Findings are kept in build/fuzz-campaign/<target>/artifacts/: add each, once fixed, to
# fuzz/corpus/<target>/ under a name that says what it found.
set -euo pipefail
cd "$(dirname "$0")/.."
source fuzz/targets.sh
minutes=${1:-10}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi
cpus=${CPUS:-$(seq -s, 0 $(($(nproc) - 1)))}
IFS=, read -r -a cpu_list <<<"$cpus"
out=build/fuzz-campaign
mkdir -p "$out"

run_one() {  # target cpu
  local name=$1 cpu=$2 dir="$out/$1"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp -n fuzz/corpus/"$name"/* "$dir/corpus/" 2>/dev/null || true
  local args=(-max_total_time=$((minutes * 60)) -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024
              -print_final_stats=1 -artifact_prefix="$dir/artifacts/")
  local dict
  dict=$(dict_for "$name")
  if [[ -n $dict ]]; then args+=(-dict="$dict"); fi
  # A finding stops libFuzzer: start again (keeping the grown corpus) until the time is used.
  local deadline=$((SECONDS + minutes * 60)) total=0 rounds=0
  : >"$dir/log"
  while ((SECONDS < deadline && rounds < 20)); do
    args[0]=-max_total_time=$((deadline - SECONDS))
    taskset -c "$cpu" build/fuzz/fuzz/fuzz_"$name" "${args[@]}" "$dir/corpus" >>"$dir/log" 2>&1 || true
    rounds=$((rounds + 1))
  done
}

# Run the targets, one per CPU at a time.
pending=("${targets[@]}")
declare -A running=()
while ((${#pending[@]})) || ((${#running[@]})); do
  for cpu in "${cpu_list[@]}"; do
    pid=${running[$cpu]:-}
    if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" || true
      unset "running[$cpu]"
      pid=
    fi
    if [[ -z $pid ]] && ((${#pending[@]})); then
      echo "$(date -u +%H:%M:%S) start ${pending[0]} on CPU $cpu for $minutes min"
      run_one "${pending[0]}" "$cpu" &
      running[$cpu]=$!
      pending=("${pending[@]:1}")
    fi
  done
  sleep 5
done

# Line coverage of each target's sources, from the grown corpus.
printf '\n%-16s %14s %8s %9s %s\n' target executions corpus findings "line coverage"
for name in "${targets[@]}"; do
  dir="$out/$name"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | awk '{s += $1} END {print s + 0}')
  corpus=$(find "$dir/corpus" -type f | wc -l)
  finds=$(find "$dir/artifacts" -type f | wc -l)
  coverage="(no coverage build)"
  if [[ -x build/fuzz-coverage/fuzz/fuzz_$name ]]; then
    rm -f "$dir"/*.profraw
    LLVM_PROFILE_FILE="$dir/cov-%p.profraw" build/fuzz-coverage/fuzz/fuzz_"$name" -runs=0 \
      "$dir/corpus" >/dev/null 2>&1 || true
    llvm-profdata-16 merge -sparse "$dir"/*.profraw -o "$dir/cov.profdata"
    read -r -a srcs <<<"$(sources_for "$name")"
    coverage=$(llvm-cov-16 report build/fuzz-coverage/fuzz/fuzz_"$name" -instr-profile="$dir/cov.profdata" \
      "${srcs[@]}" | awk '/^TOTAL/ {print $(NF-3), "of lines (" $(NF-5) " lines)"}')
  fi
  printf '%-16s %14s %8s %9s %s\n' "$name" "$execs" "$corpus" "$finds" "$coverage"
done
