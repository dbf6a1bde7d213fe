#!/usr/bin/env bash
# Runs a command beside the emulated scanner's network peer:
#   with-emulated-scanner.sh <tl_emu_netpeer> <command> [args...]
# The peer listens on 127.0.0.1 and writes its device file into a temporary
# HOME, which the command gets as its HOME, so that the driver finds the
# scanner there. The peer is stopped and the folder removed afterwards; the
# exit status is the command's.
set -euo pipefail

peer=$1
shift
home=$(mktemp -d /tmp/tl-emu-home-XXXXXX)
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

"$peer" --home "$home" >"$peer_out" 2>&1 &
peer_pid=$!
for _ in $(seq 1 200); do
  grep -q '^listening ' "$peer_out" && break
  if ! kill -0 "$peer_pid" 2>/dev/null; then
    cat "$peer_out"
    echo "with-emulated-scanner: the emulated scanner did not start" >&2
    exit 1
  fi
  sleep 0.05
done
grep -q '^listening ' "$peer_out" || { cat "$peer_out"; echo "with-emulated-scanner: no listening line" >&2; exit 1; }
sed 's/^/emulated scanner: /' "$peer_out"

rc=0
HOME="$home" "$@" || rc=$?
exit "$rc"
