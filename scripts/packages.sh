#!/usr/bin/env bash

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# packages.sh [OUT_DIR]: what CI checks of the Debian packages.
#  1. scripts/reproducible.sh: two differently set-up builds, identical;
#  2. lintian, pedantic, on the binary packages and the source package: no
#     error and no warning;
#  3. tests/package_install_test.sh: installed on a clean Debian root, used,
#     and purged without a trace.
# The packages are left in OUT_DIR (default build/packages).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/packages}
cd "$root"
"$root/scripts/deps.sh" package
rm -rf "$out"
mkdir -p "$out"

"$root/scripts/reproducible.sh" --keep "$out"

echo "== lintian"
work=$(mktemp -d /tmp/morvane-source.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/morvane"
git archive HEAD | tar -x -C "$work/morvane"
(cd "$work/morvane" && dpkg-source -b . > "$work/source.log" 2>&1) || { cat "$work/source.log" >&2; exit 1; }
status=0
lintian --pedantic --fail-on error,warning "$work"/*.dsc "$out"/*.deb > "$work/lintian.log" 2>&1 || status=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
[ $status -eq 0 ] || { echo "lintian: errors or warnings (status $status)" >&2; exit 1; }
echo "lintian: no error and no warning"

echo "== install, use, purge"
[ -x "$root/build/default/morvane-preview" ] || { cmake -S . -B build/default >/dev/null && cmake --build build/default -j "$(nproc)" >/dev/null; }
sh "$root/tests/package_install_test.sh" "$out" "$root" "$root/build/default/morvane-preview"
