#!/usr/bin/env bash
# The main job as a test: the example host, loading the driver with dlopen,
# starts it, lists the emulated network scanner, opens it by its listed name,
# reads its status and its abilities, closes it and stops the driver again.
#   main_job_check.sh <with-emulated-scanner.sh> <tl_emu_netpeer> <tlhost>
set -uo pipefail

out=$("$1" "$2" "$3" 2>&1)
rc=$?
printf '%s\n' "$out"
fail() { echo "main_job_check: $1" >&2; exit 1; }
[ "$rc" -eq 0 ] || fail "the host exited with $rc"
for line in 'TLInitializeDriver(0x1234) = 0' 'TLGetDeviceList = 0, 1 device(s)' '  list version 200' \
            'TLTerminateDriver = 0'; do
  grep -qxF -- "$line" <<<"$out" || fail "missing line: $line"
done
name=$(sed -n 's/^  device 1: \(virtual:0x[0-9A-F]\{4\}:0x[0-9A-F]\{4\}:.*\)$/\1/p' <<<"$out")
[ -n "$name" ] || fail "no virtual device listed"
# The listed device, opened by that very name, is handle 1; then its status,
# its abilities and its closing, in this order, each once, between the list
# and the stop.
calls=$(grep -E '^TL[A-Za-z]+' <<<"$out" | sed 's/^\(TL[A-Za-z]*\).*/\1/' | tr '\n' ' ')
[ "$calls" = "TLInitializeDriver TLGetDeviceList TLInitializeDevice TLDeviceStatus TLGetDeviceAbility TLTerminateDevice TLTerminateDriver " ] ||
  fail "calls out of order: $calls"
# The abilities are the emulated scanner's inquiry texts and resolutions; the
# network link names its interface texts itself.
for line in "TLInitializeDevice($name) = 0, handle 1" 'TLDeviceStatus = 0' 'TLGetDeviceAbility = 0' \
            '  ability version 200: TLDRV Emulated Scanner 1.00, interface Unknown/Unknown, 50 to 600x600 dpi' \
            'TLTerminateDevice = 0'; do
  grep -qxF -- "$line" <<<"$out" || fail "missing line: $line"
done
# The emulated scanner really ran beside the host.
grep -q '^emulated scanner: ' <<<"$out" || fail "no output of the emulated scanner"
exit 0
