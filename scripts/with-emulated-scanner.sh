#!/usr/bin/env bash
# Runs a command beside the emulated scanner's network peer:
#   with-emulated-scanner.sh <tl_emu_netpeer> <command> [args...]
#   with-emulated-scanner.sh <tl_emu_netpeer> [peer options] -- <command> [args...]
# In the second form the options up to "--" go to the peer besides its
# --home, for example "--sheets 3" for three sheets in its feeder. The second
# form is taken when the argument after the peer begins with "-"; in the
# first form the command's own arguments may hold "--" freely.
# The peer listens on 127.0.0.1 and writes its device file into a temporary
# HOME, which the command gets as its HOME, so that the driver finds the
# scanner there. The peer is stopped and the folder removed afterwards; what
# the peer printed after its start (link or protocol errors) is shown then.
# The exit status is the command's.
set -euo pipefail

peer=$1
shift
peer_args=()
if [ $# -gt 0 ] && [ "${1#-}" != "$1" ]; then
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    peer_args+=("$1")
    shift
  done
  if [ $# -eq 0 ]; then
    echo "with-emulated-scanner: the peer options end without -- and a command" >&2
    exit 2
  fi
  shift
fi
if [ $# -eq 0 ]; then
  echo "usage: with-emulated-scanner.sh <tl_emu_netpeer> [peer options --] <command> [args...]" >&2
  exit 2
fi

home=$(mktemp -d /tmp/tl-emu-home-XXXXXX)
peer_out="$home/peer.out"
peer_pid=
shown=0
cleanup() {
  if [ -n "$peer_pid" ]; then
    kill "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
    tail -n +"$((shown + 1))" "$peer_out" | sed 's/^/emulated scanner: /'
  fi
  rm -rf "$home"
}
trap cleanup EXIT

"$peer" --home "$home" ${peer_args[@]+"${peer_args[@]}"} >"$peer_out" 2>&1 &
peer_pid=$!
for _ in $(seq 1 200); do
  grep -q '^listening ' "$peer_out" && break
  if ! kill -0 "$peer_pid" 2>/dev/null; then
    cat "$peer_out"
    peer_pid=
    echo "with-emulated-scanner: the emulated scanner did not start" >&2
    exit 1
  fi
  sleep 0.05
done
# Still running but not listening: the peer's output is shown as it stops.
grep -q '^listening ' "$peer_out" || { echo "with-emulated-scanner: no listening line" >&2; exit 1; }
shown=$(wc -l <"$peer_out")
head -n "$shown" "$peer_out" | sed 's/^/emulated scanner: /'

rc=0
HOME="$home" "$@" || rc=$?
exit "$rc"
