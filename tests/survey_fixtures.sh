#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# survey_fixtures.sh DIR: writes a set of fixture dumps into DIR for
# morvane-survey's tests: every layout (a whole root, /etc, /etc/dynamic,
# one top-level folder, a leading ./), every archive kind (tar plain, gz, xz,
# zstd, bz2, zip, cpio), directories and a bare prior file, and the bad ones
# (corrupt, truncated, unknown format, a member over a small size limit, a
# link loop, a file that does not load, a member named ../../etc/passwd).
# Prints the dumps, one a line, in a fixed order. Needs bsdtar.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sample='[StreamProfile.S0]
Name = Quality
Parameters = fps=30
[StreamProfile.S1]
Name = Quality
Parameters = fps=5
[StreamProfile.S2]
Name = Night
'
other='[StreamProfile.S0]
Name = Day
Description = a description long enough to be cut at one hundred and twenty-eight bytes, which this one is, by a few more words
'

# tree NAME LAYOUT TEXT: a tree in $work/NAME with the prior file in LAYOUT.
tree() {
    case $2 in
    root) f=$work/$1/etc/dynamic/streamprofile.conf ;;
    etc) f=$work/$1/dynamic/streamprofile.conf ;;
    etc-dynamic) f=$work/$1/streamprofile.conf ;;
    esac
    mkdir -p "$(dirname "$f")"
    printf '%s' "$3" > "$f"
}

tree root root "$sample"
tree etc etc "$sample"
tree dyn etc-dynamic "$other"
tree top/dump-7 root "$other"
tree loop root ""
rm "$work/loop/etc/dynamic/streamprofile.conf"
ln -s a "$work/loop/etc/dynamic/streamprofile.conf"
ln -s streamprofile.conf "$work/loop/etc/dynamic/a"
tree broken root '[StreamProfile.S0]
Name = "never closed
'
tree linked root "$other"
mkdir -p "$work/linked/data"
mv "$work/linked/etc/dynamic" "$work/linked/data/dynamic"
ln -s /data/dynamic "$work/linked/etc/dynamic"
tree big root "$(printf '[G]\nName = x\nDescription = %0200d\n' 0)"

list=
add() { list="$list$1
"; }

bsdtar -C "$work/root" -cf root.tar etc; add root.tar
bsdtar -C "$work/root" -czf root.tar.gz etc; add root.tar.gz
bsdtar -C "$work/root" -cJf root.tar.xz etc; add root.tar.xz
bsdtar -C "$work/root" --zstd -cf root.tar.zst etc; add root.tar.zst
bsdtar -C "$work/root" -cjf root.tar.bz2 etc; add root.tar.bz2
bsdtar -C "$work/root" --format=zip -cf root.zip etc; add root.zip
bsdtar -C "$work/root" --format=cpio -cf root.cpio etc; add root.cpio
bsdtar -C "$work/root" -czf dot-root.tar.gz ./etc; add dot-root.tar.gz
bsdtar -C "$work/etc" -czf etc.tar.gz dynamic; add etc.tar.gz
bsdtar -C "$work/dyn" -czf dyn.tar.gz streamprofile.conf; add dyn.tar.gz
bsdtar -C "$work/top" -czf top-folder.tar.gz dump-7; add top-folder.tar.gz
bsdtar -C "$work/linked" -czf linked.tar.gz etc data; add linked.tar.gz
bsdtar -C "$work/loop" -czf loop.tar.gz etc; add loop.tar.gz
bsdtar -C "$work/broken" -czf broken.tar.gz etc; add broken.tar.gz
bsdtar -C "$work/big" -czf big.tar.gz etc; add big.tar.gz
cp -r "$work/root" root-dir; add root-dir
cp -r "$work/etc" etc-dir; add etc-dir
cp -r "$work/top" top-dir; add top-dir
cp "$work/dyn/streamprofile.conf" bare.conf; add bare.conf
head -c 100 root.tar.gz > truncated.tar.gz; add truncated.tar.gz
printf 'PK\003\004 not really a zip at all' > corrupt.zip; add corrupt.zip
head -c 300 /dev/urandom > unknown.tar.gz 2>/dev/null || printf 'garbage' > unknown.tar.gz; add unknown.tar.gz
# A member that tries to climb out: it can name nothing inside the dump.
mkdir -p "$work/evil/etc/dynamic"
printf '%s' "$sample" > "$work/evil/etc/dynamic/streamprofile.conf"
printf 'root:x:0:0\n' > "$work/passwd"
bsdtar -C "$work/evil" -czf evil.tar.gz -s ',^passwd$,../../etc/passwd,' etc -C "$work" passwd; add evil.tar.gz
printf '%s' "$list"
