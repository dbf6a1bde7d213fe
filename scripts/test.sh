#!/usr/bin/env bash
# Builds the driver and runs every test:
#   1. the normal build, all tests but the fuzz runs;
#   2. an ASan+UBSan build of the same tests;
#   3. a TSan build of the threaded tests (label "threaded");
#   4. a clang libFuzzer build, each fuzz target for a bounded time (label "fuzz").
# Exits non-zero when any stage fails; ends with a summary of the stages.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh" || exit 1

jobs=$(nproc)
declare -a summary
status=0

stage() {
  local name=$1 dir=$2 config=$3 ctest_args=$4 targets=${5:-}
  local started=$SECONDS
  echo "==== $name: configure and build in $dir"
  # shellcheck disable=SC2086
  if ! cmake -S "$root" -B "$dir" -G Ninja $config >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"
    summary+=("$name: configure FAILED")
    status=1
    return
  fi
  # shellcheck disable=SC2086
  if ! cmake --build "$dir" -j "$jobs" ${targets:+--target $targets}; then
    summary+=("$name: build FAILED")
    status=1
    return
  fi
  echo "==== $name: tests"
  local out="$dir/ctest.log"
  # shellcheck disable=SC2086
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure $ctest_args 2>&1 | tee "$out"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E "tests passed|No tests were found" "$out" | tail -n 1)
  summary+=("$name: ${line:-no summary} (ctest rc=$rc, $((SECONDS - started)) s)")
  if [ "$rc" -ne 0 ]; then
    status=1
  fi
}

stage "normal" "$root/build" "-DCMAKE_BUILD_TYPE=RelWithDebInfo" "-LE fuzz"
stage "asan+ubsan" "$root/build-asan" \
  "-DCMAKE_BUILD_TYPE=Debug -DTL_SANITIZE=address,undefined -DTL_BUILD_BENCH=OFF" "-LE fuzz"
stage "tsan" "$root/build-tsan" \
  "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTL_SANITIZE=thread -DTL_BUILD_BENCH=OFF" "-L threaded"
stage "fuzz" "$root/build-fuzz" \
  "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTL_SANITIZE=address,undefined -DTL_BUILD_FUZZ=ON -DTL_BUILD_BENCH=OFF" \
  "-L fuzz --no-tests=ignore" "tl_fuzzers"

echo
echo "==== summary"
for s in "${summary[@]}"; do
  echo "  $s"
done
if [ "$status" -eq 0 ]; then
  echo "ALL STAGES PASSED"
else
  echo "SOME STAGES FAILED"
fi
exit "$status"
