#!/usr/bin/env bash

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# target-figures.sh [ARCH]: what morvane costs on a camera's SoC, measured on
# the cross build (default armhf) under qemu-user: the bundled sample, and
# the largest configuration a camera plausibly holds, 500 profiles of 10
# keys. Also morvane-preview --json on the same inputs, which the optional
# report drop-in runs on the device.
#
# Peak RSS is what the target sees: qemu-user passes getrusage and wait4
# through, so it is the emulated process's whole RSS, emulator included. The
# row "no argument" (the tool printing its usage) loads the same libraries
# and does nothing else; the difference to it is the tool's own share. Times
# are wall times in ms under emulation, medians of 5 runs, and say nothing exact
# about a real SoC; they only compare the rows. Runs in a throwaway mount
# namespace whose /etc is a tmpfs, as the sample run does. Builds build/ARCH
# with scripts/cross-build.sh first if it is not there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:-armhf}
build=$root/build/$arch
target_root=$root/build/$arch-root
[ -x "$build/morvane" ] && [ -d "$target_root" ] || "$root/scripts/cross-build.sh" "$arch"
command -v /usr/bin/time >/dev/null || {
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get install -y -q --no-install-recommends time
}
cpu=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)
case "$cpu" in arm) qemu_cpu=arm ;; *) qemu_cpu=$cpu ;; esac
qemu=$(command -v "qemu-$qemu_cpu-static")

data=$(mktemp -d /tmp/morvane-target.XXXXXX)
trap 'rm -rf "$data"' EXIT
mkdir -p "$data/camera/etc/dynamic"
# 500 profiles of 10 keys; one name in a hundred repeats and one text in
# ten is over its limit, so both passes have work.
awk 'BEGIN {
    for (i = 0; i < 500; i++) {
        printf "[StreamProfile.S%d]\n", i
        name = (i % 100 == 99) ? "Profile " (i - 1) : "Profile " i
        if (i % 10 == 3) name = name " for the entrance camera on the north side of the building, night"
        printf "Name = %s\nDescription = \"stream %d of the camera\"\n", name, i
        printf "Parameters = resolution=1920x1080&fps=%d&compression=30&videocodec=h264\n", i % 30 + 1
        printf "Audio = %d\nOverlay = %d\nRotation = 0\nMirror = no\nZipstream = medium\nGOP = 32\nBitrate = %d\n",
            i % 2, i % 3, 1000 + i
    }
}' > "$data/camera/etc/dynamic/streamprofile.conf"
cp -r "$root/examples/prior-firmware" "$data/sample"

# awk is a link through /etc/alternatives, which the tmpfs below hides.
awk_bin=$(readlink -f "$(command -v awk)")
unshare --mount --propagation private bash -s "$qemu" "$target_root" "$build" "$data" "$awk_bin" <<'SCRIPT'
set -euo pipefail
qemu=$1 target_root=$2 build=$3 data=$4 awk_bin=$5
awk() { "$awk_bin" "$@"; }
mount -t tmpfs tmpfs /etc
mkdir -p /etc/streamprofile-service /etc/dynamic/param
export QEMU_LD_PREFIX=$target_root
# run_median STATUS COMMAND...: prints the median wall time in ms and the
# largest peak RSS in KiB of 5 runs, each of which must exit with STATUS;
# the output is removed before each run.
run_median() {
    local want=$1 times=() rss=0 i t m status
    shift
    for i in 1 2 3 4 5; do
        rm -f /etc/streamprofile-service/streamprofiles.conf
        t=$(date +%s%N)
        status=0
        /usr/bin/time -q -f '%M' -o "$data/time" "$@" >/dev/null 2>"$data/err" || status=$?
        t=$(($(date +%s%N) - t))
        [ $status -eq "$want" ] || { echo "$* exited with $status: $(cat "$data/err")" >&2; exit 1; }
        read -r m < "$data/time"
        times+=("$((t / 1000000))")
        [ "$m" -gt "$rss" ] && rss=$m
    done
    printf '%s\n' "${times[@]}" | sort -n | sed -n 3p | tr '\n' ' '
    echo "$rss"
}
printf '%-44s %14s %12s %16s\n' "emulated $(basename "$build") run" "time (ms, emu)" "peak RSS" "over no argument"
read -r base_ms base_rss <<< "$(run_median 1 "$qemu" "$build/morvane")"
printf '%-44s %14s %9.1f MB %16s\n' "morvane, no argument (libraries only)" "$base_ms" "$(awk "BEGIN { print $base_rss / 1024 }")" -
for input in sample camera; do
    label=$input
    [ $input = camera ] && label="500 profiles of 10 keys"
    read -r ms rss <<< "$(run_median 0 "$qemu" "$build/morvane" "$data/$input")"
    printf '%-44s %14s %9.1f MB %13.1f MB\n' "morvane, $label" "$ms" "$(awk "BEGIN { print $rss / 1024 }")" \
        "$(awk "BEGIN { print ($rss - $base_rss) / 1024 }")"
    read -r ms rss <<< "$(run_median 0 "$qemu" "$build/morvane-preview" --json "$data/$input")"
    printf '%-44s %14s %9.1f MB %13.1f MB\n' "morvane-preview --json, $label" "$ms" \
        "$(awk "BEGIN { print $rss / 1024 }")" "$(awk "BEGIN { print ($rss - $base_rss) / 1024 }")"
done
SCRIPT

# What the image carries for each program: the program, stripped, and the
# libraries it needs, from the target's own packages, that morvane does not.
gnu_type=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
# closure FILE: every library that FILE needs, directly or not, one a line.
closure() {
    local todo=("$1") seen=() file name path
    while [ ${#todo[@]} -gt 0 ]; do
        file=${todo[0]}
        todo=("${todo[@]:1}")
        for name in $("$gnu_type-readelf" -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
            case " ${seen[*]} " in *" $name "*) continue ;; esac
            seen+=("$name")
            for path in "$build/quarnparser/$name" "$target_root/lib/$multiarch/$name" \
                "$target_root/usr/lib/$multiarch/$name"; do
                [ -e "$path" ] && { todo+=("$(readlink -f "$path")"); break; }
            done
        done
    done
    printf '%s\n' "${seen[@]}"
}
echo
tool_libs=$(closure "$build/morvane")
extra=0 names=
for name in $(closure "$build/morvane-preview"); do
    grep -qxF "$name" <<< "$tool_libs" && continue
    for path in "$target_root/lib/$multiarch/$name" "$target_root/usr/lib/$multiarch/$name"; do
        [ -e "$path" ] && { extra=$((extra + $(stat -L -c %s "$path"))); break; }
    done
    names="$names $name"
done
"$gnu_type-strip" -o "$data/preview" "$build/morvane-preview"
echo "morvane-preview: $(stat -c %s "$data/preview") B stripped, and $extra B of libraries that morvane does not need:$names"
