#!/usr/bin/env bash

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# size.sh [BUILD_DIR]: builds in Release (default build/release) and prints
# the stripped size of morvane and of libquarnparser, and the libraries each
# needs at run time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
"$root/scripts/deps.sh" build
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMORVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for f in "$build/morvane" "$build/quarnparser/libquarnparser.so.0"; do
    strip -o "$tmp/stripped" "$f"
    printf '%s: %s bytes stripped\n' "$(basename "$f")" "$(stat -c %s "$tmp/stripped")"
    readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/    needs \1/p'
done
