#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# install_test.sh CMAKE BUILD_DIR SOURCE_DIR CC SAMPLE [TOOLCHAIN_FILE]
# Installs BUILD_DIR into a staging directory with DESTDIR, checks the layout
# an integrator relies on and what the binaries link, then builds a C consumer
# against the staged tree twice: through pkg-config with a sysroot, and
# through find_package(quarnparser).
set -eu
cmake=$1 build=$2 source=$3 cc=$4 sample=$5 toolchain=${6:-}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

DESTDIR="$stage" "$cmake" --install "$build" --prefix /usr >/dev/null
usr=$stage/usr
pc=$(find "$usr" -name quarnparser.pc)
[ -n "$pc" ] || fail "no quarnparser.pc installed"
libdir=$(dirname "$(dirname "$pc")")

# Every file at its conventional place; the library as the usual chain of
# development link, SONAME link and versioned file.
for f in sbin/morvane bin/quarnparse bin/morvane-preview libexec/morvane-once; do [ -x "$usr/$f" ] || fail "missing executable $f"; done
# The survey, where the build has it (the cross builds leave it out).
if grep -q '^MORVANE_SURVEY:BOOL=ON$' "$build/CMakeCache.txt"; then
    for f in bin/morvane-survey share/man/man1/morvane-survey.1 share/bash-completion/completions/morvane-survey; do
        [ -e "$usr/$f" ] || fail "missing $f"
    done
else
    [ ! -e "$usr/bin/morvane-survey" ] || fail "morvane-survey installed though MORVANE_SURVEY is off"
fi
for f in include/quarnparser.h share/man/man8/morvane.8 share/man/man1/quarnparse.1 \
    share/man/man8/morvane-once.8 share/man/man5/quarnparser-format.5 share/man/man1/morvane-preview.1 share/morvane/report.schema.json \
    share/morvane/morvane-report.conf share/bash-completion/completions/morvane-preview \
    share/bash-completion/completions/morvane-once; do
    [ -f "$usr/$f" ] || fail "missing $f"
done
[ -f "$libdir/cmake/quarnparser/quarnparserConfig.cmake" ] || fail "missing CMake package"
[ -f "$libdir/libquarnparser.so.0.1.0" ] && [ ! -L "$libdir/libquarnparser.so.0.1.0" ] ||
    fail "missing libquarnparser.so.0.1.0"
[ "$(readlink "$libdir/libquarnparser.so.0")" = libquarnparser.so.0.1.0 ] || fail "bad libquarnparser.so.0 link"
[ "$(readlink "$libdir/libquarnparser.so")" = libquarnparser.so.0 ] || fail "bad libquarnparser.so link"

needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' '; }
[ "$(needed "$usr/sbin/morvane")" = "libc.so.6 libglib-2.0.so.0 libquarnparser.so.0 " ] ||
    fail "morvane links $(needed "$usr/sbin/morvane")"
[ "$(needed "$libdir/libquarnparser.so.0.1.0")" = "libc.so.6 " ] ||
    fail "libquarnparser links $(needed "$libdir/libquarnparser.so.0.1.0")"
readelf -d "$libdir/libquarnparser.so.0.1.0" | grep -q 'SONAME.*\[libquarnparser.so.0\]' || fail "bad SONAME"

# pkg-config, the way a cross build system uses a staged sysroot.
flags=$(PKG_CONFIG_SYSROOT_DIR="$stage" PKG_CONFIG_LIBDIR="$libdir/pkgconfig" pkg-config --cflags --libs quarnparser)
case "$flags" in *"-I$usr/include"*"-L$libdir"*) ;; *) fail "pkg-config gave: $flags" ;; esac
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Werror "$source/tests/c_api_test.c" $flags -o "$stage/pc-consumer"
LD_LIBRARY_PATH="$libdir" "$stage/pc-consumer" "$sample"

# find_package, with the staged tree on CMAKE_PREFIX_PATH.
if [ -n "$toolchain" ]; then set -- -DCMAKE_TOOLCHAIN_FILE="$toolchain"; else set -- -DCMAKE_C_COMPILER="$cc"; fi
"$cmake" -S "$source/tests/consumer" -B "$stage/cmake-consumer" "$@" \
    -DCMAKE_PREFIX_PATH="$usr" -DSOURCE="$source/tests/c_api_test.c" >/dev/null
"$cmake" --build "$stage/cmake-consumer" >/dev/null
LD_LIBRARY_PATH="$libdir" "$stage/cmake-consumer/consumer" "$sample"
