#!/usr/bin/env bash
# The example host where no device can be found (a HOME without a device
# file): it prints the hint to turn the debug log on, and with the log on at
# level 1 the log says why the listing found nothing.
#   listing_hint_check.sh <tlhost>
set -uo pipefail
host=$1
fail() { echo "listing_hint_check: $1" >&2; exit 1; }
tmp=$(mktemp -d /tmp/tl-hint-XXXXXX)
conf=/tmp/DrvLog/Debug.conf
saved=
mkdir -p /tmp/DrvLog "$tmp/home" "$tmp/log"
if [ -e "$conf" ]; then
  saved=$tmp/saved.conf
  cp -p "$conf" "$saved"
fi
cleanup() {
  if [ -n "$saved" ]; then cp -p "$saved" "$conf"; else rm -f "$conf"; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
rm -f "$conf"

out=$(HOME=$tmp/home "$host" 2>"$tmp/err") || fail "the host failed without a device"
printf '%s\n' "$out"
cat "$tmp/err"
grep -qxF 'TLGetDeviceList = 0, 0 device(s)' <<<"$out" || fail "a device was listed"
grep -q 'no device listed. To see why, write the line "DebugLevel 1" into' "$tmp/err" || fail "no hint"

printf 'DebugLevel 1\nSavePath %s\nBufferedLog 0\n' "$tmp/log" >"$conf"
chmod 0644 "$conf"
HOME=$tmp/home "$host" >/dev/null 2>&1 || fail "the host failed with the log on"
log=$tmp/log/TLDrv.txt
[ -f "$log" ] || fail "no log written"
for reason in ' no device file: No such file or directory' 'RefreshItemList: no device found'; do
  grep -qF -- "$reason" "$log" || { cat "$log"; fail "the log lacks: $reason"; }
done
echo "listing_hint_check: the hint and the reasons are there"
