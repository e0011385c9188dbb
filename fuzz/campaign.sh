#!/usr/bin/env bash
# A long local fuzzing campaign: each target runs for the given minutes on its corpus (grown
# in build/fuzz-campaign/<target>/corpus, seeded from fuzz/corpus/<target>), then the grown
# corpus is replayed by the coverage build to measure line coverage of the target's sources.
# Prints per target: executions, new corpus size, findings and line coverage.
#
# A campaign may be given in several runs: the grown corpus stays in build/fuzz-campaign, and
# each run slot appends its CPU seconds and executions to <target>/ledger, which the report
# sums ("runs" counts the slots). Remove build/fuzz-campaign to start a new campaign.
#
#   fuzz/campaign.sh [minutes per target] [target[:minutes]...]  (default: 10 min, every target)
#   fuzz/campaign.sh report [target...]   the report alone, of what the runs so far gave
#   CPUS=6,7 pins the campaign to those CPUs and runs one target per CPU at a time. A target
#   named twice runs on two CPUs at once on the same corpus. NICE=19 lets other work go first;
#   the CPU time each target really had is measured and printed.
#
# Needs the fuzz and fuzz-coverage presets built (target `fuzzers`) and llvm-16's profdata/cov.
# Findings are kept in build/fuzz-campaign/<target>/artifacts/: add each, once fixed, to
# fuzz/corpus/<target>/ under a name that says what it found.
set -euo pipefail
cd "$(dirname "$0")/.."
source fuzz/targets.sh
minutes=${1:-10}
shift || true
report_only=false
if [[ $minutes == report ]]; then report_only=true; fi
targets=("$@")
if ((${#targets[@]} == 0)); then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi
cpus=${CPUS:-$(seq -s, 0 $(($(nproc) - 1)))}
IFS=, read -r -a cpu_list <<<"$cpus"
out=build/fuzz-campaign
mkdir -p "$out"

run_one() {  # target[:minutes] cpu
  local name=${1%%:*} cpu=$2 dir="$out/${1%%:*}" run_minutes=$minutes
  if [[ $1 == *:* ]]; then run_minutes=${1#*:}; fi
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp -n fuzz/corpus/"$name"/* "$dir/corpus/" 2>/dev/null || true
  local args=(-max_total_time=$((run_minutes * 60)) -timeout="$(timeout_for "$name")" -rss_limit_mb=2048
              -malloc_limit_mb="$fuzz_malloc_limit_mb"
              -print_final_stats=1 -artifact_prefix="$dir/artifacts/")
  local dict
  dict=$(dict_for "$name")
  if [[ -n $dict ]]; then args+=(-dict="$dict"); fi
  # A finding stops libFuzzer: start again (keeping the grown corpus) until the time is used.
  local deadline=$((SECONDS + run_minutes * 60)) rounds=0
  : >"$dir/log-$cpu"
  while ((SECONDS < deadline && rounds < 20)); do
    args[0]=-max_total_time=$((deadline - SECONDS))
    nice -n "${NICE:-0}" taskset -c "$cpu" build/fuzz/fuzz/fuzz_"$name" "${args[@]}" "$dir/corpus" \
      >>"$dir/log-$cpu" 2>&1 || true
    rounds=$((rounds + 1))
  done
  # CPU seconds (user + system) of the fuzzer processes of this run: `times` must run in this
  # shell (in a pipe it would see a fresh subshell's children).
  times >"$dir/times-$cpu"
  local cpu_seconds execs
  cpu_seconds=$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/); print u[1] * 60 + u[2] + s[1] * 60 + s[2] }' \
    "$dir/times-$cpu")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log-$cpu" | awk '{s += $1} END {print s + 0}')
  # One line per run slot: when it ended, CPU, CPU seconds, executions.
  echo "$(date -u +%FT%TZ) $cpu $cpu_seconds $execs" >>"$dir/ledger"
}

# Run the targets, one per CPU at a time.
pending=("${targets[@]}")
if $report_only; then pending=(); fi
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
      echo "$(date -u +%H:%M:%S) start ${pending[0]} on CPU $cpu"
      run_one "${pending[0]}" "$cpu" &
      running[$cpu]=$!
      pending=("${pending[@]:1}")
    fi
  done
  sleep 5
done

# Line coverage of each target's sources, from the grown corpus.
printf '\n%-16s %5s %8s %14s %8s %9s %s\n' target runs "CPU min" executions corpus findings "line coverage"
mapfile -t names < <(printf '%s\n' "${targets[@]%%:*}" | awk '!seen[$0]++')
for name in "${names[@]}"; do
  dir="$out/$name"
  [[ -f $dir/ledger ]] || continue
  runs=$(wc -l <"$dir/ledger")
  cpu_min=$(awk '{s += $3} END {printf "%.1f", s / 60}' "$dir/ledger")
  execs=$(awk '{s += $4} END {print s + 0}' "$dir/ledger")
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
  printf '%-16s %5s %8s %14s %8s %9s %s\n' "$name" "$runs" "$cpu_min" "$execs" "$corpus" "$finds" "$coverage"
done
