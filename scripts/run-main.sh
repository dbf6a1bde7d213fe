#!/usr/bin/env bash
# The main job: builds the driver, starts the emulated scanner as a network
# peer on 127.0.0.1 (its device file in a temporary HOME) and runs the example
# host against the driver, which lists that scanner. Arguments go to the host.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target tlhost tldrv tl_emu_netpeer

"$root/scripts/with-emulated-scanner.sh" "$build/tests/emulator/tl_emu_netpeer" "$build/tools/tlhost" "$@"
