#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# build_recipe_test.sh SOURCE_DIR
# Runs the build-and-install recipe of docs/hacking.md, which the README
# shows too, as an integrator would, on a machine that has the build
# dependencies only: in a private mount namespace
# where GoogleTest's headers and CMake package are hidden, with a PATH that
# lacks every tool the test suite needs. The installed tree must hold the
# tool and the library.
set -eu

if [ "${1:-}" != --inside ]; then
    source=$1
    . "$(dirname "$0")/namespace.sh"
    in_private_namespace build_recipe_test any sh "$0" --inside "$source"
    exit $?
fi
source=$2
fail() { echo "build_recipe_test: $*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The recipe: the code block after the marker in docs/hacking.md. The
# README shows the same lines.
awk '/<!-- build recipe/ { marked = 1; next }
     marked && /^```/ { if (inside) exit; inside = 1; next }
     inside { print }' "$source/docs/hacking.md" > "$work/recipe"
[ "$(wc -l < "$work/recipe")" -eq 3 ] || fail "cannot find the recipe in docs/hacking.md: $(cat "$work/recipe")"
while IFS= read -r line; do
    grep -qxF -- "$line" "$source/README.md" || fail "README.md does not show the recipe's line: $line"
done < "$work/recipe"
grep -q 'cmake --install' "$work/recipe" || fail "the recipe installs nothing"

for dir in /usr/include/gtest /usr/include/gmock /usr/src/googletest /usr/lib/*/cmake/GTest; do
    [ -d "$dir" ] && mount -t tmpfs tmpfs "$dir"
done
mkdir "$work/bin"
for dir in /usr/local/bin /usr/bin /bin /usr/sbin /sbin; do
    for tool in "$dir"/*; do
        name=${tool##*/}
        case "$name" in
        valgrind* | strace | groff | systemd-analyze | systemctl | jq | busybox | mkfs.ext4 | e2fsck | clang*) continue ;;
        esac
        [ -e "$work/bin/$name" ] || ln -s "$tool" "$work/bin/$name"
    done
done

mkdir "$work/tree"
tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/tree" -xf -
mkdir "$work/rootfs"
cd "$work/tree"
sed "s|/path/to/rootfs|$work/rootfs|" "$work/recipe" > "$work/recipe.sh"
PATH=$work/bin sh -e "$work/recipe.sh" > "$work/log" 2>&1 || fail "the recipe failed: $(tail -20 "$work/log")"
for f in usr/sbin/morvane usr/bin/morvane-preview usr/libexec/morvane-once usr/include/quarnparser.h; do
    [ -e "$work/rootfs/$f" ] || fail "the recipe did not install $f"
done
find "$work/rootfs" -name 'libquarnparser.so.0' | grep -q . || fail "the recipe did not install libquarnparser.so.0"
echo "build_recipe_test: the documented recipe builds and installs with the build dependencies alone"
