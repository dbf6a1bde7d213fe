#!/usr/bin/env bash
# Runs N mixed jobs (simplex and duplex raw pages, device JPEG, a cancel, a
# jam, a dropped link, in turn) on one device of the emulated scanner, in a
# thread-sanitizer build, and reports the threads, descriptors, tracked
# blocks and resident memory before the first job and after the last. Fails
# when a job fails, the sanitizer reports, or threads, descriptors or
# tracked blocks are not back to their start values.
#   scripts/soak.sh [N] [BUILD_DIR]   (N: 1000, BUILD_DIR: build-soak)
set -euo pipefail

jobs=${1:-1000}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build-soak}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTL_SANITIZE=thread \
  -DTL_BUILD_BENCH=OFF >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target scan_soak_test -j "$(nproc)"
TL_SOAK_JOBS=$jobs TSAN_OPTIONS=halt_on_error=1 "$build/tests/scan/scan_soak_test" --gtest_brief=1
