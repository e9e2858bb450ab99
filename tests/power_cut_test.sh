#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# power_cut_test.sh MORVANE [overlay]
#
# A kill is not a power cut: after a kill the kernel still writes out what
# the tool wrote. This models the cut. The running system's /etc/dynamic and
# /etc/streamprofile-service live on an ext4 image, mounted through a loop
# device in a private mount namespace. morvane migrates 200 profiles and
# exits; some seconds later the image file is copied without any sync, which
# is what the device holds when the power goes. e2fsck -fy repairs the copy
# (replaying its journal), and the copy must hold either both vostel files or
# the complete new output.
#
# The cuts fall at 0.5 s, 7 s and 12 s: ext4 commits its journal every 5 s
# and writes dirty data back after 30 s, so at 7 s and 12 s the rename and
# the removals are on disk, and the new file's data only if it was synced.
# They run side by side, each in a namespace of its own.
#
# With "overlay", /etc is laid out as on a camera: an overlay whose lower
# layer is the new firmware's /etc as a read-only squashfs image, shipping
# the service's default streamprofiles.conf, and whose upper layer is the
# ext4 image, holding the prior dynamic/ files. The save copies the
# service's directory up and the removals happen in the upper layer. After
# the cut and e2fsck the overlay is mounted again, and the output must be
# complete, or still the default with both vostel files there.
#
# MORVANE_TOOL_PRELOAD is preloaded into morvane, to check that the test
# notices a tool that does not sync (the fsync shim with
# MORVANE_FAIL_FSYNC=skip).
set -eu

test_name=power_cut_test
. "$(dirname "$0")/fail_skip.sh"

case "${1:-}" in
--cut) ;;
*)
    tool=$1 layout=${2:-ext4}
    [ -z "${MORVANE_TOOL_PRELOAD:-}" ] || [ -f "$MORVANE_TOOL_PRELOAD" ] || fail "no $MORVANE_TOOL_PRELOAD"
    unshare --mount --propagation private true 2>/dev/null || skip "needs root for a private mount namespace"
    # Loop devices are what the test needs of the machine; try one first.
    probe=$(mktemp)
    trap 'rm -f "$probe"' EXIT
    truncate -s 8M "$probe"
    loop=$(losetup -f --show "$probe" 2>/dev/null) || skip "no loop device can be set up here"
    losetup -d "$loop"
    if [ "$layout" = overlay ]; then
        command -v mksquashfs >/dev/null || fail "mksquashfs is not installed"
        grep -qw squashfs /proc/filesystems || modprobe squashfs 2>/dev/null || skip "no squashfs support"
        grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || skip "no overlay support"
    fi
    echo "power_cut_test: dirty data expires after $(cat /proc/sys/vm/dirty_expire_centisecs) cs," \
        "written back every $(cat /proc/sys/vm/dirty_writeback_centisecs) cs"
    results=$(mktemp -d)
    trap 'rm -rf "$probe" "$results"' EXIT
    pids=
    cuts="0.5 7 12"
    [ "$layout" = ext4 ] || cuts="0.5 3 7 12"
    for cut in $cuts; do
        unshare --mount --propagation private sh "$0" --cut "$tool" "$cut" "$layout" > "$results/$cut" 2>&1 &
        pids="$pids $!"
    done
    failed=0
    for pid in $pids; do wait "$pid" || failed=1; done
    for cut in $cuts; do cat "$results/$cut"; done
    [ $failed -eq 0 ] || fail "a cut lost the profiles"
    echo "power_cut_test: every cut kept the profiles"
    exit 0
    ;;
esac

tool=$2 cut=$3 layout=$4
# The work files stay off /etc, which the overlay layout mounts over.
mount -t tmpfs tmpfs /mnt
work=/mnt/morvane-power
mkdir -p "$work/disk" "$work/check" "$work/prior/etc/dynamic"

i=0
while [ $i -lt 200 ]; do
    printf '[StreamProfile.S%d]\nName = Profile %d\nDescription = "stream %d"\nParameters = resolution=1920x1080&fps=%d\n' \
        $i $i $i $((i % 30 + 1))
    i=$((i + 1))
done > "$work/prior/etc/dynamic/streamprofile.conf"
default_text='[StreamProfile.Default]
Name=Firmware default
'

image=$work/device.img
truncate -s 32M "$image"
mkfs.ext4 -q -F "$image"
mount -t ext4 -o loop "$image" "$work/disk"
if [ "$layout" = overlay ]; then
    mkdir -p "$work/firmware/streamprofile-service" "$work/lower"
    printf '%s' "$default_text" > "$work/firmware/streamprofile-service/streamprofiles.conf"
    mksquashfs "$work/firmware" "$work/firmware.sqfs" -noappend -quiet >/dev/null
    mount -t squashfs -o loop,ro "$work/firmware.sqfs" "$work/lower"
    upper=$work/disk/upper
    mkdir -p "$upper/dynamic/param" "$work/disk/work"
    etc_options=lowerdir=$work/lower,upperdir=$upper,workdir=$work/disk/work
else
    upper=$work/disk
    mkdir -p "$upper/dynamic/param" "$upper/streamprofile-service"
fi
printf '[vostel]\nName=first\n' > "$upper/dynamic/streamprofile.conf"
printf '[vostel]\nName=second\n' > "$upper/dynamic/param/streamprofile.conf"
if [ "$layout" = overlay ]; then
    mount -t overlay overlay -o "$etc_options" /etc
else
    mount -t tmpfs tmpfs /etc
    mkdir -p /etc/dynamic /etc/streamprofile-service
    mount --bind "$upper/dynamic" /etc/dynamic
    mount --bind "$upper/streamprofile-service" /etc/streamprofile-service
fi
# The state before the run is on the disk.
sync -f "$work/disk"

status=0
if [ -n "${MORVANE_TOOL_PRELOAD:-}" ]; then
    LD_PRELOAD=$MORVANE_TOOL_PRELOAD "$tool" "$work/prior" 2> "$work/err" || status=$?
else
    "$tool" "$work/prior" 2> "$work/err" || status=$?
fi
[ $status -eq 0 ] || fail "cut at $cut s: morvane failed: $(cat "$work/err")"
cp /etc/streamprofile-service/streamprofiles.conf "$work/expected.conf"
[ "$(grep -c '^\[StreamProfile' "$work/expected.conf")" -eq 200 ] || fail "the migration lost profiles"

sleep "$cut"
cp "$image" "$work/cut.img"

if [ "$layout" = overlay ]; then umount /etc; else umount /etc/streamprofile-service /etc/dynamic /etc; fi
umount "$work/disk"
fsck=0
e2fsck -fy "$work/cut.img" > "$work/fsck.log" 2>&1 || fsck=$?
# 1: errors corrected, which a cut may leave.
[ $fsck -le 1 ] || fail "cut at $cut s: e2fsck exited $fsck: $(cat "$work/fsck.log")"
mount -t ext4 -o loop "$work/cut.img" "$work/check"

if [ "$layout" = overlay ]; then
    # What the next boot sees: the firmware again, under what the cut left.
    mkdir -p "$work/etc"
    mount -t overlay overlay -o "lowerdir=$work/lower,upperdir=$work/check/upper,workdir=$work/check/work" "$work/etc"
    etc=$work/etc
else
    etc=$work/check
fi
output=$etc/streamprofile-service/streamprofiles.conf
vostels=0
for f in "$etc/dynamic/streamprofile.conf" "$etc/dynamic/param/streamprofile.conf"; do
    [ -f "$f" ] && vostels=$((vostels + 1))
done
if [ -f "$output" ] && cmp -s "$output" "$work/expected.conf"; then
    state="output complete (200 profiles)"
    ok=yes
elif [ "$layout" = overlay ] && [ -f "$output" ] && [ "$(cat "$output")" = "${default_text%?}" ]; then
    state="output still the firmware's default"
    ok=no
elif [ -f "$output" ]; then
    profiles=$(grep -c '^\[StreamProfile' "$output" || true)
    state="output of $(wc -c < "$output") bytes, $(tr -d '\0' < "$output" | wc -c) not NUL, $profiles profiles"
    ok=no
else
    state="no output"
    ok=no
fi
[ "$layout" = ext4 ] || umount "$work/etc"
umount "$work/check"
echo "$layout, cut at ${cut} s: $state, $vostels of 2 vostel files, e2fsck status $fsck"
[ $ok = yes ] || [ $vostels -eq 2 ] || fail "cut at $cut s: the profiles are lost"
