#!/usr/bin/env bash
# Installs the build into a staging folder (DESTDIR) and uses it as a host
# developer does:
#   - the installed files are in their places, the library under its SONAME
#     and libjpeg-turbo.so beside it linking to the system's libjpeg.so.62;
#   - a small C host is built twice against the staged tree, through
#     pkg-config and through find_package(tldrv), and each build runs against
#     the emulated scanner: it lists and opens the device, and the image
#     library loads libjpeg-turbo through the installed link;
#   - the installed example host finds the installed library by itself.
#   install_check.sh <build> <prefix> <libdir> <includedir> <bindir>
#                    <with-emulated-scanner.sh> <tl_emu_netpeer> <host.c> <consumer> <cc>
set -uo pipefail
build=$1 prefix=$2 libdir=$3 includedir=$4 bindir=$5 with=$6 peer=$7 host=$8 consumer=$9 cc=${10}

tmp=$(mktemp -d /tmp/tl-install-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "install_check: $1" >&2; exit 1; }
stage=$tmp/root
DESTDIR=$stage cmake --install "$build" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "install failed"; }

lib=$stage$prefix/$libdir
for f in "$lib/libtldrv.so" "$lib/libtldrv.so.1" "$lib/libjpeg-turbo.so"; do
  [ -L "$f" ] || fail "$f is not a link"
done
for f in "$includedir/tldrv/tlapi.h" "$includedir/tldrv/tlimagelib.h" "$libdir/pkgconfig/tldrv.pc" \
         "$libdir/cmake/tldrv/tldrvConfig.cmake" "$libdir/cmake/tldrv/tldrvConfigVersion.cmake" \
         "$bindir/tlhost" "$bindir/tlscan"; do
  [ -f "$stage$prefix/$f" ] || fail "$f not installed"
done
[ ! -e "$stage$prefix/$includedir/tldrv/tl_device_ids.h" ] || fail "an internal header was installed"
readelf -d "$lib/libtldrv.so.1" | grep -q 'SONAME.*\[libtldrv\.so\.1\]' || fail "SONAME is not libtldrv.so.1"
target=$(readlink -f "$lib/libjpeg-turbo.so")
case "$target" in */libjpeg.so.62*) ;; *) fail "libjpeg-turbo.so links to $target" ;; esac

run_host() {
  local name=$1
  shift
  local out rc
  out=$("$with" "$peer" "$@" 2>&1)
  rc=$?
  printf '%s\n' "$out" | sed "s/^/$name: /"
  [ "$rc" -eq 0 ] || fail "$name exited with $rc"
  for line in 'TLGetDeviceList = 0, 1 device(s)' 'TLInitializeDevice = 0' 'TLDeviceStatus = 0' \
              'TLTerminateDriver = 0' 'InitializeLib = 0, libjpeg-turbo loaded'; do
    grep -qxF -- "$line" <<<"$out" || fail "$name: missing line: $line"
  done
}

# pkg-config: the staged tree seen through the system root prefix.
flags=$(PKG_CONFIG_PATH=$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage pkg-config --cflags --libs tldrv) ||
  fail "pkg-config does not know tldrv"
echo "pkg-config --cflags --libs tldrv: $flags"
# shellcheck disable=SC2086
"$cc" -std=c11 -pedantic-errors -Wall -Wextra -Werror "$host" $flags -o "$tmp/host-pkgconfig" ||
  fail "the host does not build through pkg-config"
run_host host-pkgconfig env LD_LIBRARY_PATH="$lib" "$tmp/host-pkgconfig"

# find_package: the imported target brings the include folder and the
# library; the consumer's build run path reaches the staged library.
cmake -S "$consumer" -B "$tmp/consumer" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$stage$prefix" -DHOST_SOURCE="$host" >"$tmp/consumer.log" 2>&1 ||
  { cat "$tmp/consumer.log"; fail "find_package(tldrv) failed"; }
cmake --build "$tmp/consumer" >>"$tmp/consumer.log" 2>&1 || { cat "$tmp/consumer.log"; fail "the consumer does not build"; }
run_host host-cmake "$tmp/consumer/host"

# The installed example host loads the installed library through its run path.
out=$("$with" "$peer" "$stage$prefix/$bindir/tlhost" 2>&1) || { printf '%s\n' "$out"; fail "installed tlhost failed"; }
grep -qxF 'TLGetDeviceList = 0, 1 device(s)' <<<"$out" || { printf '%s\n' "$out"; fail "installed tlhost listed nothing"; }
grep -qxF 'loaded libtldrv.so.1' <<<"$out" || fail "installed tlhost did not load libtldrv.so.1"
# Without the link beside the library the image library finds no
# libjpeg-turbo: what was loaded above came through the link.
rm "$lib/libjpeg-turbo.so"
out=$("$with" "$peer" env LD_LIBRARY_PATH="$lib" "$tmp/host-pkgconfig" 2>&1)
grep -qxF 'InitializeLib = 0, libjpeg-turbo not loaded' <<<"$out" ||
  { printf '%s\n' "$out"; fail "libjpeg-turbo was loaded without the installed link"; }
echo "install_check: all checks passed"
