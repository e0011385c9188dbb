#!/bin/sh
# Hostile pages against the whole application, longer than the tests run them: the flood of
# tests/gtk_hostile (a refused and an admitted page calling in tight loops while another
# window's page measures its round trips) for VZ_FLOOD_SECONDS, alternating with the same
# windows without the flood (the probe's round trips to compare with), then the monkey page
# with VZ_MONKEY_CALLS calls for each seed. Prints uptime, every sample's figures (the probe's
# median and largest round trip, the application's memory and threads before, at the peak and
# after) as the tests print them.
#
#   taskset -c 2-7 bench/hostile/run.sh [build dir] [samples]
set -eu
build=${1:-build/default}
samples=${2:-3}
tests="$build/tests/gtk_hostile/gtk_hostile_tests"
[ -x "$tests" ] || { echo "build $tests first" >&2; exit 1; }
uptime
flood() {
  VZ_FLOOD_SECONDS=${VZ_FLOOD_SECONDS:-60} VZ_FLOOD_BURST=$1 "$tests" \
    --gtest_filter=HostilePages.AFloodOfCallsLeavesOtherPagesAndTheHostAlone 2>&1 |
    grep -E '^flood:|FAILED|OK \]'
}
echo "== warm-up"
flood 0 >/dev/null
for i in $(seq "$samples"); do
  echo "== sample $i: no flood"
  flood 0
  echo "== sample $i: flood"
  flood 500
done
for seed in ${VZ_MONKEY_SEEDS:-1 2 3}; do
  echo "== monkey, seed $seed"
  VZ_MONKEY_SEED=$seed VZ_MONKEY_CALLS=${VZ_MONKEY_CALLS:-200000} "$tests" \
    --gtest_filter=HostilePages.AMonkeyPageLeavesTheApplicationAliveAndBounded 2>&1 |
    grep -E '^monkey:|FAILED|OK \]'
done
uptime
