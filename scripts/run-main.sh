#!/usr/bin/env bash
# The main job: builds the driver, the example host, the scanning front end
# and the emulated scanner, then runs each beside the emulated scanner as a
# network peer on 127.0.0.1 (its device file in a temporary HOME):
#   1. the example host lists the scanner, opens it and closes it again;
#   2. tlscan scans the 3 sheets of the scanner's feeder in grey at 200 dpi
#      and writes them as page-001.pgm ... into the pages folder.
#   run-main.sh [PAGES_DIR]    (default build/main-job-pages)
# Pages of an earlier run in that folder (page-NNN.pbm/.pgm/.ppm) are removed
# first, so that the folder holds this run's pages alone.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
pages=${1:-$build/main-job-pages}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target tlscan tlhost tldrv tl_emu_netpeer

peer="$build/tests/emulator/tl_emu_netpeer"
"$root/scripts/with-emulated-scanner.sh" "$peer" "$build/tools/tlhost"

mkdir -p "$pages"
rm -f "$pages"/page-[0-9][0-9][0-9]*.p[bgp]m
"$root/scripts/with-emulated-scanner.sh" "$peer" --sheets 3 -- \
  "$build/tools/tlscan" --mode grey --resolution 200 --out "$pages"
echo "pages written to $pages"
