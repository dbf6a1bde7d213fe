#!/usr/bin/env bash
# Builds the Google Benchmark programs in Release (build-bench/) and runs
# every one of them; each prints its figures and the ratios to its reference.
# Arguments are passed to every program (e.g. --benchmark_filter=Buffered).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"

dir="$root/build-bench"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTL_BUILD_TESTS=OFF -DTL_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j "${JOBS:-$(nproc)}"

list="$dir/bench/programs.txt"
if [ ! -s "$list" ]; then
  echo "no benchmark programs were built (is libbenchmark-dev installed?)" >&2
  exit 1
fi
while read -r program; do
  echo "==== $(basename "$program")"
  "$program" "$@"
done <"$list"
