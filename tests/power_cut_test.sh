#!/bin/sh
# power_cut_test.sh MORVANE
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
# MORVANE_TOOL_PRELOAD is preloaded into morvane, to check that the test
# notices a tool that does not sync (the fsync shim with
# MORVANE_FAIL_FSYNC=skip).
set -eu

fail() { echo "power_cut_test: $*" >&2; exit 1; }
skip() {
    [ -z "${MORVANE_E2E_REQUIRED:-}" ] || fail "cannot run: $*"
    echo "power_cut_test: skipped: $*"
    exit 77
}

case "${1:-}" in
--cut) ;;
*)
    tool=$1
    [ -z "${MORVANE_TOOL_PRELOAD:-}" ] || [ -f "$MORVANE_TOOL_PRELOAD" ] || fail "no $MORVANE_TOOL_PRELOAD"
    unshare --mount --propagation private true 2>/dev/null || skip "needs root for a private mount namespace"
    # Loop devices are what the test needs of the machine; try one first.
    probe=$(mktemp)
    trap 'rm -f "$probe"' EXIT
    truncate -s 8M "$probe"
    loop=$(losetup -f --show "$probe" 2>/dev/null) || skip "no loop device can be set up here"
    losetup -d "$loop"
    echo "power_cut_test: dirty data expires after $(cat /proc/sys/vm/dirty_expire_centisecs) cs," \
        "written back every $(cat /proc/sys/vm/dirty_writeback_centisecs) cs"
    results=$(mktemp -d)
    trap 'rm -rf "$probe" "$results"' EXIT
    pids=
    for cut in 0.5 7 12; do
        unshare --mount --propagation private sh "$0" --cut "$tool" "$cut" > "$results/$cut" 2>&1 &
        pids="$pids $!"
    done
    failed=0
    for pid in $pids; do wait "$pid" || failed=1; done
    cat "$results/0.5" "$results/7" "$results/12"
    [ $failed -eq 0 ] || fail "a cut lost the profiles"
    echo "power_cut_test: every cut kept the profiles"
    exit 0
    ;;
esac

tool=$2 cut=$3
mount -t tmpfs tmpfs /etc
work=/etc/morvane-power
mkdir -p "$work/disk" "$work/check" "$work/prior/etc/dynamic"

i=0
while [ $i -lt 200 ]; do
    printf '[StreamProfile.S%d]\nName = Profile %d\nDescription = "stream %d"\nParameters = resolution=1920x1080&fps=%d\n' \
        $i $i $i $((i % 30 + 1))
    i=$((i + 1))
done > "$work/prior/etc/dynamic/streamprofile.conf"

image=$work/device.img
truncate -s 32M "$image"
mkfs.ext4 -q -F "$image"
mount -t ext4 -o loop "$image" "$work/disk"
mkdir -p "$work/disk/dynamic/param" "$work/disk/streamprofile-service"
printf '[vostel]\nName=first\n' > "$work/disk/dynamic/streamprofile.conf"
printf '[vostel]\nName=second\n' > "$work/disk/dynamic/param/streamprofile.conf"
mkdir -p /etc/dynamic /etc/streamprofile-service
mount --bind "$work/disk/dynamic" /etc/dynamic
mount --bind "$work/disk/streamprofile-service" /etc/streamprofile-service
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

umount /etc/streamprofile-service /etc/dynamic "$work/disk"
fsck=0
e2fsck -fy "$work/cut.img" > "$work/fsck.log" 2>&1 || fsck=$?
# 1: errors corrected, which a cut may leave.
[ $fsck -le 1 ] || fail "cut at $cut s: e2fsck exited $fsck: $(cat "$work/fsck.log")"
mount -t ext4 -o loop,ro "$work/cut.img" "$work/check"

disk=$work/check
output=$disk/streamprofile-service/streamprofiles.conf
vostels=0
for f in "$disk/dynamic/streamprofile.conf" "$disk/dynamic/param/streamprofile.conf"; do
    [ -f "$f" ] && vostels=$((vostels + 1))
done
if [ -f "$output" ] && cmp -s "$output" "$work/expected.conf"; then
    state="output complete (200 profiles)"
    ok=yes
elif [ -f "$output" ]; then
    profiles=$(grep -c '^\[StreamProfile' "$output" || true)
    state="output of $(wc -c < "$output") bytes, $(tr -d '\0' < "$output" | wc -c) not NUL, $profiles profiles"
    ok=no
else
    state="no output"
    ok=no
fi
umount "$work/check"
echo "cut at ${cut} s: $state, $vostels of 2 vostel files, e2fsck status $fsck"
[ $ok = yes ] || [ $vostels -eq 2 ] || fail "cut at $cut s: the profiles are lost"
