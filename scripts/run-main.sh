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

home=$(mktemp -d /tmp/tl-main-home-XXXXXX)
peer_out="$home/peer.out"
peer_pid=
cleanup() {
  if [ -n "$peer_pid" ]; then
    kill "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT

"$build/tests/emulator/tl_emu_netpeer" --home "$home" >"$peer_out" 2>&1 &
peer_pid=$!
for _ in $(seq 1 100); do
  if grep -q '^listening ' "$peer_out"; then
    break
  fi
  if ! kill -0 "$peer_pid" 2>/dev/null; then
    cat "$peer_out"
    echo "run-main: the emulated scanner did not start" >&2
    exit 1
  fi
  sleep 0.05
done
grep -q '^listening ' "$peer_out" || { cat "$peer_out"; echo "run-main: no listening line" >&2; exit 1; }
sed 's/^/emulated scanner: /' "$peer_out"

HOME="$home" "$build/tools/tlhost" "$@"
