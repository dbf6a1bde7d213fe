#!/usr/bin/env bash
# Builds the fuzz configuration and runs every fuzz target for SECONDS each
# (default 300) with its corpus: a fresh working corpus folder per target,
# seeded from the tree's corpus/<target>/ folder. Reports per target the
# runs and whether it stayed clean; exits non-zero when any target found a
# crash, a hang or a leak (its input is kept in the run folder).
#   scripts/fuzz.sh [SECONDS] [BUILD_DIR]   (BUILD_DIR: build-fuzz-long)
set -uo pipefail

seconds=${1:-300}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build-fuzz-long}
jobs=${TL_FUZZ_JOBS:-$(nproc)}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DTL_SANITIZE=address,undefined -DTL_BUILD_FUZZ=ON -DTL_BUILD_BENCH=OFF \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target tl_fuzzers -j "$jobs" || exit 1

runs="$build/fuzz-runs/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$runs"
status=0
declare -a summary
# Every fuzz target is a test labelled "fuzz"; ctest names its program and,
# as the command's last argument when the tree has them, its seeds, and its
# dictionary when it has one.
targets=$(ctest --test-dir "$build" -L fuzz --show-only=json-v1 | python3 -c '
import json, sys
for t in json.load(sys.stdin)["tests"]:
    cmd = t["command"]
    seeds = cmd[-1] if "/corpus/" in cmd[-1] else ""
    dicts = [a for a in cmd if a.startswith("-dict=")]
    print(t["name"], cmd[0], dicts[0] if dicts else "-", seeds)
')
while read -r target program dict seeds; do
  work="$runs/$target"
  mkdir -p "$work/corpus"
  args=()
  [ "$dict" != "-" ] && args+=("$dict")
  args+=("$work/corpus")
  [ -n "$seeds" ] && args+=("$seeds")
  echo "==== $target: $seconds s"
  (cd "$(dirname "$program")" && "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/" "${args[@]}") >"$work/log" 2>&1
  rc=$?
  executed=$(grep -m1 "stat::number_of_executed_units" "$work/log" | awk '{print $2}')
  if [ "$rc" -eq 0 ]; then
    summary+=("$target: ${executed:-?} runs, clean")
  else
    summary+=("$target: ${executed:-?} runs, FAILED (rc=$rc, see $work/log)")
    status=1
  fi
done <<<"$targets"

echo
echo "==== summary ($runs)"
for s in "${summary[@]}"; do
  echo "  $s"
done
exit "$status"
