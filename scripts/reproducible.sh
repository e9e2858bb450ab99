#!/usr/bin/env bash

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# reproducible.sh [--keep DIR]: builds the committed tree twice, set up as
# differently as two build hosts are, and checks that the results are the
# same byte for byte:
#   - the Debian packages (dpkg-buildpackage -us -uc -b, the suite left to
#     the test run: DEB_BUILD_OPTIONS=nocheck), every .deb and .ddeb;
#   - the plain CMake install (cmake --install with DESTDIR), as Yocto and
#     Buildroot recipes take it, in RelWithDebInfo, so with debug
#     information.
# The two builds differ in the build folder (path and its length), the time
# zone, the locale, the umask and the time of day (faketime, which leaves
# the files' own times alone so that make still orders them). On a
# difference it shows where with diffoscope and exits 1.
# With --keep DIR, the first build's packages are left in DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
keep=
if [ "${1:-}" = --keep ]; then keep=$2; fi
"$root/scripts/deps.sh" package

work=$(mktemp -d /tmp/morvane-reproducible.XXXXXX)
trap 'rm -rf "$work"' EXIT
jobs=$(nproc)

# The two set-ups: a folder, a time zone, a locale, a umask, a clock offset.
folders=("$work/a/morvane" "$work/second-build-in-a-longer-folder/of/this/tree/morvane")
zones=(UTC Pacific/Kiritimati)
locales=(C.UTF-8 C)
umasks=(0022 0002)
clocks=(+0 +9h)

# in_setup N COMMAND...: runs COMMAND in set-up N's folder, zone, locale,
# umask and clock.
in_setup() {
    n=$1
    shift
    (
        cd "${folders[$n]}"
        umask "${umasks[$n]}"
        env TZ="${zones[$n]}" LC_ALL="${locales[$n]}" LANG="${locales[$n]}" NO_FAKE_STAT=1 \
            faketime -f "${clocks[$n]}" "$@"
    )
}

for n in 0 1; do
    mkdir -p "${folders[$n]}"
    git -C "$root" archive HEAD | tar -x -C "${folders[$n]}"
done

differs=0
# compare WHAT A B: A and B byte for byte, diffoscope's account otherwise.
compare() {
    if cmp -s "$2" "$3"; then return 0; fi
    echo "reproducible: $1 differs" >&2
    diffoscope --text - --exclude-directory-metadata=yes "$2" "$3" | head -n 200 >&2 || true
    differs=1
}

echo "== the Debian packages, twice"
for n in 0 1; do
    in_setup $n env DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc -b \
        > "$work/dpkg-$n.log" 2>&1 || { tail -n 40 "$work/dpkg-$n.log" >&2; exit 1; }
    mkdir -p "$work/debs-$n"
    mv "$(dirname "${folders[$n]}")"/*.deb "$work/debs-$n/"
done
count=0
for a in "$work/debs-0"/*; do
    count=$((count + 1))
    b=$work/debs-1/$(basename "$a")
    [ -f "$b" ] || { echo "reproducible: only the first build made $(basename "$a")" >&2; differs=1; continue; }
    compare "$(basename "$a")" "$a" "$b"
done
[ "$(ls "$work/debs-1" | wc -l)" -eq "$count" ] || { echo "reproducible: the builds made other packages" >&2; differs=1; }
for a in "$work/debs-0"/*; do
    printf '  %-44s %8d bytes  %s\n' "$(basename "$a")" "$(stat -c %s "$a")" "$(sha256sum < "$a" | cut -c1-16)"
done

echo "== the CMake install, twice"
for n in 0 1; do
    in_setup $n sh -c "cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_TESTS=OFF >/dev/null &&
        cmake --build build/plain -j $jobs >/dev/null && DESTDIR=\$PWD/stage cmake --install build/plain --prefix /usr >/dev/null"
done
(cd "${folders[0]}/stage" && find . -printf '%y %p %l\n' | sort) > "$work/tree-0"
(cd "${folders[1]}/stage" && find . -printf '%y %p %l\n' | sort) > "$work/tree-1"
if ! cmp -s "$work/tree-0" "$work/tree-1"; then
    echo "reproducible: the installs hold other files" >&2
    diff "$work/tree-0" "$work/tree-1" >&2 || true
    differs=1
fi
files=0
while read -r type path _; do
    [ "$type" = f ] || continue
    files=$((files + 1))
    compare "cmake install: ${path#./}" "${folders[0]}/stage/$path" "${folders[1]}/stage/$path"
done < "$work/tree-0"

if [ -n "$keep" ]; then
    mkdir -p "$keep"
    cp "$work/debs-0"/*.deb "$keep/"
fi
if [ $differs -ne 0 ]; then
    echo "reproducible: the two builds differ" >&2
    exit 1
fi
echo "reproducible: $count packages and $files installed files identical across two builds" \
    "(folders of ${#folders[0]} and ${#folders[1]} characters, TZ ${zones[*]}, locales ${locales[*]}," \
    "umasks ${umasks[*]}, clocks ${clocks[*]})"
