#!/usr/bin/env bash
# Pins the own JPEG encoder's output: writes the fixture images of
# tests/imagelib/golden/ (deterministic, made here) and the SHA-256 of the
# file ownjpeg makes from each of them with each listed setting into
# tests/imagelib/golden/encoder.sha256, which imagelib_golden_test checks.
#
# Run it only when a change of the encoder's output is intended, and say why
# in the commit:
#   scripts/make-encoder-golden.sh [build-folder]     (default: build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
golden=$root/tests/imagelib/golden

cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target ownjpeg >/dev/null
ownjpeg=$build/tools/ownjpeg

# Fixtures: gradients, hard edges and pseudo-random noise from a fixed
# linear congruential sequence.
perl - "$golden" <<'PERL'
use strict;
use warnings;
my $dir = shift;
my $state = 12345;
sub noise { $state = ($state * 1103515245 + 12345) % 2147483648; return ($state >> 16) % 32; }
sub image {
    my ($name, $w, $h, $channels) = @_;
    open(my $f, '>:raw', "$dir/$name") or die "$name: $!";
    print $f ($channels == 1 ? "P5" : "P6"), "\n$w $h\n255\n";
    for my $y (0 .. $h - 1) {
        for my $x (0 .. $w - 1) {
            for my $c (0 .. $channels - 1) {
                my $v = int(($x * (5 + 3 * $c) + $y * (7 - 2 * $c)) * 2) + noise();
                $v += 100 if (int($x / 6) + int($y / 5) + $c) % 4 == 0;
                print $f chr($v % 256);
            }
        }
    }
    close($f);
}
image("grey-1x1.pgm", 1, 1, 1);
image("grey-61x47.pgm", 61, 47, 1);
image("rgb-37x23.ppm", 37, 23, 3);
image("rgb-64x48.ppm", 64, 48, 3);
PERL

# fixture quality sampling colour (ycc: converted to YCbCr, rgb: stored as R,G,B)
cases=(
  "grey-1x1.pgm 50 444 ycc"
  "grey-61x47.pgm 0 444 ycc"
  "grey-61x47.pgm 49 444 ycc"
  "grey-61x47.pgm 90 420 ycc"
  "rgb-37x23.ppm 75 420 ycc"
  "rgb-37x23.ppm 100 444 ycc"
  "rgb-37x23.ppm 30 422 ycc"
  "rgb-37x23.ppm 85 440 ycc"
  "rgb-37x23.ppm 75 444 rgb"
  "rgb-64x48.ppm 75 420 ycc"
  "rgb-64x48.ppm 95 444 ycc"
)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
{
  echo "# sha256 fixture quality sampling colour; written by scripts/make-encoder-golden.sh"
  for c in "${cases[@]}"; do
    read -r fixture quality sampling colour <<<"$c"
    flags=()
    if [ "$colour" = rgb ]; then
      flags+=(-n)
    fi
    "$ownjpeg" enc -q "$quality" -s "$sampling" "${flags[@]}" "$golden/$fixture" "$tmp/out.jpg"
    echo "$(sha256sum "$tmp/out.jpg" | cut -d' ' -f1) $fixture $quality $sampling $colour"
  done
} >"$golden/encoder.sha256"
echo "wrote $golden/encoder.sha256"
