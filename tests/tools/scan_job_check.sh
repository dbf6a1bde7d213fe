#!/usr/bin/env bash
# The scanning front end as a test: tlscan, loading the driver with dlopen,
# scans the sheets of the emulated scanner's feeder over the network in grey
# at 200 dpi and writes each page as a PGM file; then the same with a page
# count below the sheets in the feeder, JPEG pages, halftone and error
# diffusion, and its argument handling.
#   scan_job_check.sh <with-emulated-scanner.sh> <tl_emu_netpeer> <tlscan>
# Every check is printed with its outcome; the script fails when any failed.
set -uo pipefail

with=$1
peer=$2
tlscan=$3
work=$(mktemp -d /tmp/tl-scan-check-XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0
check() { # check <description> <command...>; the command's output explains a failure
  local what=$1 detail
  shift
  if detail=$("$@" 2>&1); then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    [ -z "$detail" ] || printf '%s\n' "$detail"
    failures=$((failures + 1))
  fi
}

# A4 is 210 x 297 mm, 2480 x 3508 in 1/300 inch; at 200 dpi a grey line has
# floor(2480 * 200 / 300) pixels of one byte each and a page floor(3508 * 200
# / 300) lines.
width=1653
height=2338
page_bytes=$((width * height))
header_bytes=$(printf 'P5\n%d %d\n255\n' "$width" "$height" | wc -c)

# One scan beside an emulated scanner with <sheets> sheets, into <dir>.
#   scan <sheets> <dir> [tlscan options...]; sets out and rc
scan() {
  local sheets=$1 dir=$2
  shift 2
  out=$("$with" "$peer" --sheets "$sheets" -- "$tlscan" --mode grey --resolution 200 --out "$dir" "$@" 2>&1)
  rc=$?
  printf '%s\n' "$out"
}

has_line() { grep -qxF -- "$1" <<<"$out"; }
matches() { grep -qxE -- "$1" <<<"$out"; }
no_errors() { ! grep -q '^tlscan: ' <<<"$out"; }
progress_count() { grep -cE '^page [0-9]+: ' <<<"$out"; }

# The page file: the P5 header for the full page and then exactly one page of
# bytes.
page_file_ok() {
  local file=$1
  [ -f "$file" ] || { echo "  no file $file"; return 1; }
  local size
  size=$(stat -c %s "$file")
  [ "$size" -eq $((header_bytes + page_bytes)) ] ||
    { echo "  $file has $size bytes, not $((header_bytes + page_bytes))"; return 1; }
  head -c "$header_bytes" "$file" | cmp -s - <(printf 'P5\n%d %d\n255\n' "$width" "$height") ||
    { echo "  $file begins with: $(head -c "$header_bytes" "$file" | od -c | head -n 2)"; return 1; }
}

# Exactly the files page-001.pgm .. page-<n>.pgm in the folder.
folder_holds_pages() {
  local dir=$1 n=$2 expected listed
  expected=$(for ((k = 1; k <= n; ++k)); do printf 'page-%03d.pgm\n' "$k"; done)
  listed=$(ls -1 "$dir" 2>/dev/null)
  [ "$listed" = "$expected" ] || { echo "  the folder holds: $(tr '\n' ' ' <<<"$listed")"; return 1; }
}

progress_line_ok() {
  local k=$1 dir=$2 file
  file=$(printf '%s/page-%03d.pgm' "$dir" "$k")
  local pattern="page $k: ${width}x${height} grey, $page_bytes bytes, [0-9]+\.[0-9]{3} s, $file"
  matches "$pattern" || { echo "  no line matching: $pattern"; return 1; }
}

echo "== --help and argument errors"
help=$("$tlscan" --help)
check "--help exits 0" test $? -eq 0
check "--help prints the usage on stdout" grep -q '^usage' <<<"$help"
for bad in "--no-such-option" "--mode sepia" "--format gif" "--format jpeg --mode lineart" "--resolution 0" "--resolution 200dpi" "--pages -1" \
           "--size 0x100" "--source tray" "--pages" "stray"; do
  # shellcheck disable=SC2086 # the option and its value are two words
  "$tlscan" $bad >"$work/bad.out" 2>&1
  check "'$bad' exits 2" test $? -eq 2
done

echo "== every sheet of a feeder holding 3"
dir="$work/all"
scan 3 "$dir"
check "tlscan exits 0 (it exited $rc)" test "$rc" -eq 0
check "the emulated scanner ran beside it" grep -q '^emulated scanner: listening ' <<<"$out"
listed=$(sed -n 's/^  device 1: \(.*\)$/\1/p' <<<"$out")
opened=$(sed -n 's/^opened \(.*\), handle [0-9][0-9]*$/\1/p' <<<"$out")
check "a device is listed" test -n "$listed"
check "the first listed device ('$listed') is opened by its name ('$opened')" test -n "$opened" -a "$opened" = "$listed"
n=$(progress_count)
check "three progress lines (found $n)" test "$n" -eq 3
for k in 1 2 3; do
  check "progress line of page $k" progress_line_ok "$k" "$dir"
  check "page-00$k.pgm is a whole P5 page" page_file_ok "$(printf '%s/page-%03d.pgm' "$dir" "$k")"
done
check "the folder holds page-001.pgm to page-003.pgm alone" folder_holds_pages "$dir" 3
check "the summary line" matches "scanned 3 page\(s\), $((3 * page_bytes)) bytes in [0-9]+\.[0-9]{3} s"
check "no error was reported" no_errors

echo "== --pages 2 from a feeder holding 3"
dir="$work/two"
scan 3 "$dir" --pages 2
check "tlscan exits 0 (it exited $rc)" test "$rc" -eq 0
n=$(progress_count)
check "two progress lines (found $n)" test "$n" -eq 2
for k in 1 2; do
  check "progress line of page $k" progress_line_ok "$k" "$dir"
  check "page-00$k.pgm is a whole P5 page" page_file_ok "$(printf '%s/page-%03d.pgm' "$dir" "$k")"
done
check "the folder holds page-001.pgm and page-002.pgm alone" folder_holds_pages "$dir" 2
check "the summary line" matches "scanned 2 page\(s\), $((2 * page_bytes)) bytes in [0-9]+\.[0-9]{3} s"

# A JFIF file as the driver delivers it: start of image first, end of image
# last.
jpeg_file_ok() {
  local file=$1
  [ -f "$file" ] || { echo "  no file $file"; return 1; }
  [ "$(head -c 2 "$file" | od -An -tx1 | tr -d ' ')" = "ffd8" ] || { echo "  $file does not start with FF D8"; return 1; }
  [ "$(tail -c 2 "$file" | od -An -tx1 | tr -d ' ')" = "ffd9" ] || { echo "  $file does not end with FF D9"; return 1; }
}

echo "== JPEG pages in colour and grey from a device that makes JPEG"
for mode in colour grey; do
  dir="$work/jpeg-$mode"
  out=$("$with" "$peer" --sheets 2 --scan-modes ffffff -- "$tlscan" --mode "$mode" --format jpeg \
        --resolution 100 --out "$dir" 2>&1)
  rc=$?
  printf '%s\n' "$out"
  check "$mode: tlscan exits 0 (it exited $rc)" test "$rc" -eq 0
  for k in 1 2; do
    check "$mode: progress line of page $k" \
      matches "page $k: 826x1169 $mode JPEG, [0-9]+ bytes, [0-9]+\.[0-9]{3} s, $dir/page-00$k.jpg"
    check "$mode: page-00$k.jpg is a whole JFIF file" jpeg_file_ok "$dir/page-00$k.jpg"
  done
  check "$mode: no error was reported" no_errors
done

echo "== halftone and error-diffusion pages"
for mode in halftone error-diffusion; do
  dir="$work/$mode"
  out=$("$with" "$peer" --sheets 1 --scan-modes ffffff -- "$tlscan" --mode "$mode" --resolution 200 \
        --out "$dir" 2>&1)
  rc=$?
  printf '%s\n' "$out"
  check "$mode: tlscan exits 0 (it exited $rc)" test "$rc" -eq 0
  check "$mode: progress line" matches "page 1: 1648x2338 $mode, $((1648 / 8 * 2338)) bytes, [0-9]+\.[0-9]{3} s, $dir/page-001.pbm"
  check "$mode: the P4 header" cmp -s <(head -c 13 "$dir/page-001.pbm") <(printf 'P4\n1648 2338\n')
done

if [ "$failures" -ne 0 ]; then
  echo "scan_job_check: $failures check(s) failed" >&2
  exit 1
fi
echo "scan_job_check: all checks passed"
