#!/usr/bin/env bash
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
# are wall times under emulation, medians of 5 runs, and say nothing exact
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
cpu=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_CPU)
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

unshare --mount --propagation private bash -s "$qemu" "$target_root" "$build" "$data" <<'SCRIPT'
set -euo pipefail
qemu=$1 target_root=$2 build=$3 data=$4
mount -t tmpfs tmpfs /etc
mkdir -p /etc/streamprofile-service /etc/dynamic/param
export QEMU_LD_PREFIX=$target_root
# run_median COMMAND...: prints the median wall time in ms and the largest
# peak RSS in KiB of 5 runs; the output is removed before each run.
run_median() {
    local times=() rss=0 i t m
    for i in 1 2 3 4 5; do
        rm -f /etc/streamprofile-service/streamprofiles.conf
        /usr/bin/time -f '%e %M' -o "$data/time" "$@" >/dev/null 2>&1 || true
        read -r t m < "$data/time"
        times+=("$(awk "BEGIN { print $t * 1000 }")")
        [ "$m" -gt "$rss" ] && rss=$m
    done
    printf '%s\n' "${times[@]}" | sort -n | sed -n 3p | tr '\n' ' '
    echo "$rss"
}
printf '%-44s %14s %12s %16s\n' "emulated $(basename "$build") run" "time (ms, emu)" "peak RSS" "over no argument"
read -r base_ms base_rss <<< "$(run_median "$qemu" "$build/morvane")"
printf '%-44s %14s %9.1f MB %16s\n' "morvane, no argument (libraries only)" "$base_ms" "$(awk "BEGIN { print $base_rss / 1024 }")" -
for input in sample camera; do
    label=$input
    [ $input = camera ] && label="500 profiles of 10 keys"
    read -r ms rss <<< "$(run_median "$qemu" "$build/morvane" "$data/$input")"
    printf '%-44s %14s %9.1f MB %13.1f MB\n' "morvane, $label" "$ms" "$(awk "BEGIN { print $rss / 1024 }")" \
        "$(awk "BEGIN { print ($rss - $base_rss) / 1024 }")"
    read -r ms rss <<< "$(run_median "$qemu" "$build/morvane-preview" --json "$data/$input")"
    printf '%-44s %14s %9.1f MB %13.1f MB\n' "morvane-preview --json, $label" "$ms" \
        "$(awk "BEGIN { print $rss / 1024 }")" "$(awk "BEGIN { print ($rss - $base_rss) / 1024 }")"
done
SCRIPT

# What the image carries for each program: the program and the libraries it
# needs that the other does not, from the target's own packages.
size_of() { stat -L -c %s "$1"; }
libs_of() {
    LD_LIBRARY_PATH=$build/quarnparser "$qemu" -L "$target_root" /lib/ld-linux-armhf.so.3 --list "$1" 2>/dev/null |
        awk '$3 ~ /^\// { print $3 }' || true
}
echo
if [ "$arch" = armhf ]; then
    tool_libs=$(libs_of "$build/morvane")
    extra=0 names=
    for lib in $(libs_of "$build/morvane-preview"); do
        grep -qxF "$lib" <<< "$tool_libs" && continue
        extra=$((extra + $(size_of "$target_root$lib" 2>/dev/null || size_of "$lib")))
        names="$names $(basename "$lib")"
    done
    echo "morvane-preview: $(size_of "$build/morvane-preview") B unstripped, plus $extra B of libraries that morvane does not need:$names"
fi
