#!/usr/bin/env bash

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# size.sh [BUILD_DIR]: builds in Release (default build/release) and prints
# the stripped size of morvane, of its boot helper morvane-once and of
# libquarnparser, and the libraries each needs at run time.
# size.sh --arch ARCH [BUILD_DIR]: the same for a Debian architecture
# (default build directory build/ARCH-release), with the cross toolchain and
# target root that scripts/cross-build.sh ARCH set up.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=
if [ "${1:-}" = --arch ]; then
    arch=$2
    shift 2
fi
strip=strip
configure=()
if [ -n "$arch" ]; then
    toolchain=$root/build/$arch/toolchain.cmake
    [ -f "$toolchain" ] || { echo "size.sh: no $toolchain: run scripts/cross-build.sh $arch first" >&2; exit 1; }
    strip=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)-strip
    configure=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DMORVANE_SURVEY=OFF)
    build=${1:-$root/build/$arch-release}
else
    "$root/scripts/deps.sh" build
    build=${1:-$root/build/release}
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMORVANE_TESTS=OFF "${configure[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for f in "$build/morvane" "$build/morvane-once" "$build/quarnparser/libquarnparser.so.0"; do
    "$strip" -o "$tmp/stripped" "$f"
    printf '%s: %s bytes stripped%s\n' "$(basename "$f")" "$(stat -c %s "$tmp/stripped")" "${arch:+ ($arch)}"
    readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/    needs \1/p'
done
