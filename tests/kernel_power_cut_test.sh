#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# kernel_power_cut_test.sh CMAKE BUILD_DIR SOURCE_DIR FAULTY_DIR [--full] [--fs "ROW..."]
#
# Power cuts during the unit's whole sequence on a real kernel: Debian's own
# (linux-image-amd64) in qemu-system-x86_64, under TCG, since KVM stalls in
# the firmware on the machines this runs on. One machine per row (ext4 with
# data=ordered and with data=journal, ext4 without a journal, which the
# boot checks with e2fsck before its mount, f2fs, btrfs, xfs, an overlay
# /etc whose upper layer is on ext4, and UBIFS on simulated NAND with the
# default compression and with compr=none), run side by side; each records the
# unit's run under dm-log-writes, replays the log at its flush points, at
# every write and at seeded subsets of each flush epoch, and boots each
# state (tests/kernel_power_cut_vm.py and tests/kpc/ say how; the UBIFS rows
# cut with UBI's own power-cut emulation instead). A second recording
# ("commits") has a commit forced before each call of the unit's processes
# that changes a file or a name (tests/commit_points_shim.c, built here), so
# that each call boundary is a state: syncfs, and in a third ("journal") the
# journal's own commit, which writes back no data that delayed allocation
# holds. The controls, faulty versions of the
# unit, must give violating states on the rows where they are known to
# (tests/kpc/table.py), or the test could not see them. On ext4, the unit
# also runs with its state directory on a disk that fails every write and
# on one that fails all I/O: it must fail before morvane removes anything.
#
# The machine's root is an ext4 image made with mke2fs -d from the cached
# Debian test root (tests/debian_root.sh), with the build installed as the
# other tests stage it, the kernel's modules, and the tools the machine
# needs (python3, f2fs-tools, btrfs-progs, xfsprogs, mtd-utils, kmod). The
# kernel, a static busybox for the initramfs and those tools are Debian
# packages, fetched with apt-get download and unpacked into a cache beside
# the root's ($MORVANE_ROOT_CACHE/kernel-power-cut), never installed on this
# machine.
#
# The quick form (CTest's): every prefix and flush point, two subsets an
# epoch, two states cut again during their recovery; both commits
# recordings on ext4 at their flush points; three UBI cut points for each
# compression; the five faulty versions, each on one row where it shows.
# --full: twelve subsets an epoch, six states cut again at all their
# points, the commits recordings on every row, every UBI cut point, and
# every faulty version on every row, plain and with both kinds of commits.
# Either prints a table: each row's states replayed, fsck complaints and
# violating states, and with faulty versions, the catalogue's table of
# versions against rows.
# MORVANE_KPC_SEED (default 1) seeds the subsets and samples;
# MORVANE_KPC_JOBS bounds the machines run at once; MORVANE_KPC_JOBS_ONLY
# ("ROW:CONTROL:MODE ...") runs those machines alone.
# A machine that falls silent for a minute is started again, three times
# at most, and goes on from the first state not judged (see machine below);
# MORVANE_KPC_STALL makes machines fall silent to try that, and
# MORVANE_KPC_RECHECK=1 judges each kept recording again from its start,
# which must give the same states and verdicts.
#
# Needs root, qemu and a C compiler. Skips (77) without root or qemu or
# without a mirror for the packages, or fails under MORVANE_E2E_REQUIRED.
set -eu

test_name=kernel_power_cut_test
tests=$(cd "$(dirname "$0")" && pwd)
. "$tests/fail_skip.sh"

[ $# -ge 4 ] || fail "usage: kernel_power_cut_test.sh CMAKE BUILD_DIR SOURCE_DIR FAULTY_DIR [--full] [--fs \"ROW...\"]"
cmake=$1 build=$2 source=$3 faulty=$4
shift 4
form=quick
rows="ext4 ext4-journal ext4-nojournal f2fs btrfs xfs overlay ubifs ubifs-none"
only=
while [ $# -gt 0 ]; do
    case $1 in
    --full) form=full ;;
    --fs) only=$2; shift ;;
    *) fail "unknown option: $1" ;;
    esac
    shift
done
# ext4 without a journal only in the full form: with each directory's file
# system synced the unit still leaves violating states there at some seeds
# (a rename over a file frees the old inode in the same flush epoch as the
# directory block that names the new one, and a disk that keeps only the
# inode table's block leaves the name on a freed inode, which e2fsck
# clears); the quick form must not pass or fail by which states its subsets
# happen to draw.
[ "$form" = full ] || rows=$(echo "$rows" | sed 's/ ext4-nojournal//')
[ -z "$only" ] || rows=$only
seed=${MORVANE_KPC_SEED:-1}
# The catalogue of faulty versions, each built from the source by the test
# build (tests/CMakeLists.txt) as FAULTY_DIR/NAME/PROGRAM.
catalogue="morvane-no-sync morvane-unlink-early morvane-once-no-sync morvane-once-check-removes morvane-once-pending-early"
for v in $catalogue; do
    [ -d "$faulty/$v" ] || fail "no faulty version $faulty/$v (build the target faulty_versions)"
done

[ "$(id -u)" -eq 0 ] || skip "needs root to build the machine's root image"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (qemu-system-x86)"
for tool in mke2fs depmod modprobe dpkg-deb apt-get apt-cache python3 tar cc; do
    command -v "$tool" >/dev/null || fail "needs $tool"
done
. "$tests/debian_root.sh"
. "$tests/namespace.sh"
debian_root tarball || skip "no Debian root for the machine: debootstrap needs the mirror"

# ------------------------------------------------------------ the cache

# The packages the machine's root needs beyond the Debian test root.
vm_packages="python3 f2fs-tools btrfs-progs xfsprogs kmod dmsetup e2fsprogs mtd-utils"

kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1
}
kpkg=$(kernel_package)
if [ -z "$kpkg" ]; then
    apt-get update -q >/dev/null 2>&1 || true
    kpkg=$(kernel_package)
fi
[ -n "$kpkg" ] || skip "apt knows no linux-image-amd64: no mirror"
kversion=$(apt-cache show --no-all-versions "$kpkg" | sed -n 's/^Version: //p' | head -n 1)
kabi=${kpkg#linux-image-}
cache_root=${MORVANE_ROOT_CACHE:-/var/cache/morvane-test-roots}/kernel-power-cut
key=$(printf '%s\n' "$kpkg $kversion" "$vm_packages" "$(basename "$tarball")" | sha256sum | cut -c1-12)
cache=$cache_root/$key

make_cache() {
    mkdir -p "$cache_root"
    tmp=$(mktemp -d "$cache_root/new.XXXXXX")
    mkdir "$tmp/debs" "$tmp/tools" "$tmp/kernel" "$tmp/busybox" "$tmp/initrd" "$tmp/initrd/mod" \
        "$tmp/initrd/bin" "$tmp/initrd/dev" "$tmp/initrd/proc" "$tmp/initrd/newroot"
    # What the root has already, and what the tools need beyond it.
    tar -xOf "$tarball" ./var/lib/dpkg/status |
        awk '/^Package:/ { p = $2 } /^Status: install ok installed/ { print p }' | sort -u > "$tmp/have"
    # Only this machine's own architecture: a foreign one that dpkg knows
    # (a cross build's armhf) comes as NAME:ARCH.
    apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
        --no-enhances $vm_packages 2>/dev/null | grep -v '^[ <]' | grep -v : | sort -u | comm -23 - "$tmp/have" > "$tmp/need"
    (cd "$tmp/tools" && apt-get download $(cat "$tmp/need") > "$tmp/log" 2>&1) &&
        (cd "$tmp/debs" && apt-get download "$kpkg" busybox-static >> "$tmp/log" 2>&1) || {
        tail -n 5 "$tmp/log" >&2
        rm -rf "$tmp"
        return 1
    }
    dpkg-deb -x "$tmp/debs/$kpkg"_*.deb "$tmp/kernel"
    dpkg-deb -x "$tmp/debs"/busybox-static_*.deb "$tmp/busybox"
    depmod -b "$tmp/kernel" "$kabi"
    # The initramfs: busybox, the modules that reach the root disk, and an
    # init that mounts it read-only and hands over to the test's program.
    cp "$tmp/busybox/bin/busybox" "$tmp/initrd/bin/busybox"
    modprobe -d "$tmp/kernel" -S "$kabi" -a --show-depends virtio_pci virtio_blk ext4 |
        awk '$1 == "insmod" && !seen[$2]++ { print $2 }' > "$tmp/modules"
    while read -r m; do
        cp "$m" "$tmp/initrd/mod/"
        basename "$m"
    done < "$tmp/modules" > "$tmp/initrd/mod/order"
    cat > "$tmp/initrd/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t devtmpfs devtmpfs /dev
# A module for another processor's features (crc32c-intel) may refuse.
for m in $(/bin/busybox cat /mod/order); do /bin/busybox insmod "/mod/$m" 2>/dev/null; done
/bin/busybox mount -o ro /dev/vda /newroot || { echo "kpc-error \"cannot mount the root image\""; /bin/busybox poweroff -f; }
/bin/busybox umount /proc
exec /bin/busybox switch_root /newroot /kpc/init
EOF
    chmod 755 "$tmp/initrd/init"
    (cd "$tmp/initrd" && find . | "$tmp/busybox/bin/busybox" cpio -o -H newc 2>/dev/null) > "$tmp/initrd.cpio"
    rm -rf "$tmp/initrd" "$tmp/debs/$kpkg"_*.deb
    # Another machine's cache, of an older kernel or package set, goes once
    # no run has used it for a day: a branch with another package set may
    # be running beside this one.
    find "$cache_root" -mindepth 1 -maxdepth 1 ! -name 'new.*' -mtime +0 -exec rm -rf {} +
    mv "$tmp" "$cache"
}
if [ ! -s "$cache/initrd.cpio" ]; then
    make_cache || skip "cannot download the kernel and the machine's tools: no mirror"
fi
touch "$cache"

# ------------------------------------------------------------ the root image

stage_install "$cmake" "$build"
work=$(mktemp -d)
pids=
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    for f in "$work"/*/pid; do [ ! -f "$f" ] || kill "$(cat "$f")" 2>/dev/null || true; done
    rm -rf "$work" "$stage"
}
trap cleanup EXIT
root=$work/root
mkdir "$root"
tar -C "$root" -xf "$tarball"
chmod 755 "$root"
for deb in "$cache"/tools/*.deb; do
    dpkg-deb --fsys-tarfile "$deb" | tar -C "$root" -x --keep-directory-symlink
done
tar -C "$cache/kernel" -c lib/modules | tar -C "$root" -x --keep-directory-symlink
mkdir -p "$root/kpc" "$root/device" "$root/kpc/firmware-etc/streamprofile-service" "$root/mnt/prior/etc/dynamic"
cp -a "$stage" "$root/kpc/stage"
cp "$tests/crash_states_test.py" "$tests/kernel_power_cut_vm.py" "$root/kpc/"
mkdir "$root/kpc/kpc"
cp "$tests"/kpc/*.py "$root/kpc/kpc/"
mkdir "$root/kpc/versions"
for v in $catalogue; do cp -a "$faulty/$v" "$root/kpc/versions/"; done
# The shim that forces a commit before each call that changes a file or a
# name, for the recording with commits at every call.
cc -shared -fPIC -O2 -Wall -Wextra -Werror -o "$root/kpc/commit_points.so" "$tests/commit_points_shim.c" -ldl ||
    fail "cannot build the commit-points shim"
# The firmware's /etc, the overlay's lower layer: the service ships a
# default output.
printf '[StreamProfile.Default]\nName=Firmware default\n' > "$root/kpc/firmware-etc/streamprofile-service/streamprofiles.conf"
# The prior root: 3,000 profiles, some with a repeated name, so that the
# output spans about a hundred pages.
python3 - "$root/mnt/prior/etc/dynamic/streamprofile.conf" <<'EOF'
import sys
with open(sys.argv[1], "w") as f:
    for i in range(3000):
        name = "Profile %d" % (i - i % 50 if i % 50 == 49 else i)
        f.write('[StreamProfile.S%d]\nName = %s\nDescription = "stream %d of the camera"\n'
                'Parameters = resolution=1920x1080&fps=%d&bitrate=%d\n' % (i, name, i, i % 30 + 1, 512 * (i % 16 + 1)))
EOF
cat > "$root/kpc/init" <<'EOF'
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 PYTHONDONTWRITEBYTECODE=1
python3 /kpc/kernel_power_cut_vm.py
echo o > /proc/sysrq-trigger
sleep 60
EOF
chmod 755 "$root/kpc/init"
# Compiled once here, since the root image is read-only: the same Python
# (both are this Debian release's), its paths as in the machine.
host_python=$(python3 -c 'import sys; print("python%d.%d" % sys.version_info[:2])')
if [ -d "$root/usr/lib/$host_python" ]; then
    python3 -m compileall -q -j 0 -s "$root" -p / "$root/usr/lib/$host_python" "$root/kpc" >/dev/null
fi
ldconfig -r "$root"
size=$(du -sm "$root" | cut -f1)
mke2fs -q -t ext4 -L kpc-root -d "$root" "$work/root.img" "$((size + size / 4 + 64))M"
rm -rf "$root"

# ------------------------------------------------------------ the machines

# One machine a row; the recordings with a commit forced at every call of
# the unit's processes ("commits" by syncfs, "journal" by the journal's own
# commit); and the faulty versions of the catalogue, each judged on the
# rows where it is known to manifest (tests/kpc/table.py). The quick form
# records both kinds of commits on ext4 alone, and runs each version of the
# catalogue once where it shows: the helper without its syncs on ext4, the
# morvane that unlinks early on ext4 with commits, morvane without fsync and
# the helper that notes the run pending before its copy is durable on ext4
# with journal commits, and the helper that removes the vostel files in
# check on UBIFS without compression. --full runs each version on every row, plain
# and with both kinds of commits. A job is ROW:CONTROL:MODE, MODE "plain",
# "commits" or "journal".
jobs=
for r in $rows; do jobs="$jobs $r:none:plain"; done
for r in $rows; do
    case $r in
    ubifs*) ;;
    # No journal to commit: syncfs's commits alone.
    ext4-nojournal) [ "$form" = quick ] || jobs="$jobs $r:none:commits" ;;
    *) [ "$form" = full ] || [ "$r" = ext4 ] && jobs="$jobs $r:none:commits $r:none:journal" ;;
    esac
done
if [ "$form" = full ]; then
    for v in $catalogue; do
        for r in $rows; do
            jobs="$jobs $r:$v:plain"
            case $r in
            ubifs*) ;;
            ext4-nojournal) jobs="$jobs $r:$v:commits" ;;
            *) jobs="$jobs $r:$v:commits $r:$v:journal" ;;
            esac
        done
    done
else
    for j in ext4:morvane-once-no-sync:plain ext4:morvane-unlink-early:commits ext4:morvane-no-sync:journal \
        ubifs-none:morvane-once-check-removes:plain ext4:morvane-once-pending-early:journal; do
        case " $rows " in *" ${j%%:*} "*) jobs="$jobs $j" ;; esac
    done
fi
# MORVANE_KPC_JOBS_ONLY="ROW:CONTROL:MODE ..." runs those jobs alone.
[ -z "${MORVANE_KPC_JOBS_ONLY:-}" ] || jobs=$MORVANE_KPC_JOBS_ONLY
max=${MORVANE_KPC_JOBS:-$(($(nproc) / 2))}
[ "$max" -ge 1 ] || max=1
timeout=1500
[ "$form" = quick ] || timeout=7200

# boot DIR ROW CONTROL N FRESH: runs one machine, its Nth, its console in
# DIR/console.N and its records (what it has done: tests/kernel_power_cut_vm.py
# says what) in DIR/records.N. FRESH 1 lays out new disks; 0 keeps those of
# the machine before, whose recording was kept, and hands it the records of
# the machines since the last fresh one.
boot() {
    d=$1 r=$2 control=$3 b=$4 fresh=$5 since=$6 mode=$7
    if [ "$fresh" = 1 ]; then
        disk=128M
        # mkfs.xfs refuses less than 300 MiB.
        [ "$r" != xfs ] || disk=320M
        rm -f "$d"/*.img
        truncate -s "$disk" "$d/data.img" "$d/base.img"
        truncate -s 2G "$d/log.img" "$d/log2.img"
        truncate -s 64M "$d/keep.img"
        : > "$d/resume.img"
        extra=
    else
        # Each machine's records up to its last whole line.
        : > "$d/resume.img"
        k=$since
        while [ "$k" -lt "$b" ]; do
            if [ -n "$(tail -c 1 "$d/records.$k")" ]; then
                sed '$d' "$d/records.$k" >> "$d/resume.img"
            else
                cat "$d/records.$k" >> "$d/resume.img"
            fi
            k=$((k + 1))
        done
        extra=" kpc.resume=1"
    fi
    [ "$mode" != commits ] || extra="$extra kpc.commits=1"
    [ "$mode" != journal ] || extra="$extra kpc.commits=journal"
    # The state directory on a disk that fails: on ext4's plain machines,
    # where a control without its syncs shows that the case can fail.
    [ "$r:$mode" != ext4:plain ] || extra="$extra kpc.failing=1"
    # Whole 64 KiB, so that the kernel's partition scan finds nothing amiss.
    [ -s "$d/resume.img" ] || truncate -s 64K "$d/resume.img"
    truncate -s %64K "$d/resume.img"
    # MORVANE_KPC_STALL="ROW:CONTROL:AT ..." makes a row's machines fall
    # silent, as a stalled emulator does, to try the restarts: its first
    # machine at the row's first AT, the next at its second, and so on. AT
    # is "record" (during the recording), a state's number N, "N.record2"
    # (during the recording of its next boot) or "N.S" (at that boot's
    # state S).
    k=0
    for s in ${MORVANE_KPC_STALL:-}; do
        [ "${s%:*}" = "$r:$control" ] || continue
        [ "$k" != "$b" ] || extra="$extra kpc.stall=${s##*:}"
        k=$((k + 1))
    done
    drives=
    for img in data log log2 base keep; do
        drives="$drives -drive file=$d/$img.img,if=virtio,format=raw,cache=unsafe"
    done
    # shellcheck disable=SC2086
    qemu-system-x86_64 -accel tcg -m 1536 -smp 1 -nodefaults -no-user-config -display none \
        -serial stdio -serial "file:$d/records.$b" -no-reboot \
        -kernel "$cache/kernel/boot/vmlinuz-$kabi" -initrd "$cache/initrd.cpio" \
        -append "console=ttyS0 quiet panic=-1 kpc.fs=$r kpc.form=$form kpc.seed=$seed kpc.control=$control$extra" \
        -drive "file=$work/root.img,if=virtio,format=raw,readonly=on" $drives \
        -drive "file=$d/resume.img,if=virtio,format=raw,readonly=on" \
        < /dev/null > "$d/console.$b" 2>&1 &
    q=$!
    echo "$q" > "$d/pid"
    waited=0 quiet=0 size=0
    while kill -0 "$q" 2>/dev/null; do
        sleep 5
        waited=$((waited + 5)) quiet=$((quiet + 5))
        now=$(cat "$d/console.$b" "$d/records.$b" 2>/dev/null | wc -c)
        [ "$now" = "$size" ] || { size=$now; quiet=0; }
        if [ $quiet -ge 60 ] || [ $waited -ge $timeout ]; then
            kill "$q" 2>/dev/null || true
            wait "$q" 2>/dev/null || true
            rm -f "$d/pid"
            [ $quiet -ge 60 ] && return 3
            echo "kpc-error \"no result after $timeout s\"" >> "$d/console.$b"
            return 1
        fi
    done
    wait "$q" || echo "kpc-error \"the machine exited with $?\"" >> "$d/console.$b"
    rm -f "$d/pid"
}

# machine ROW:CONTROL: one row's machine, started again when it falls
# silent for a minute, up to three times. A machine says something at least
# every 10 s; under TCG on a loaded host, one now and then stalls for good
# (see docs/hacking.md). A stall changes no verdict and loses no state: the new
# machine goes on from the first state not judged, on the recording kept,
# or, when the recording itself stalled, records the row again.
machine() {
    r=${1%%:*} mode=${1##*:} control=${1#*:}
    control=${control%:*}
    d=$work/$r.$control.$mode
    mkdir "$d"
    n=0 since=0 fresh=1 restarts=0
    while :; do
        status=0
        boot "$d" "$r" "$control" "$n" "$fresh" "$since" "$mode" || status=$?
        cp "$d/console.$n" "$d/console"
        [ $status -eq 3 ] || break
        restarts=$((restarts + 1))
        last=$(grep -a '^kpc: ' "$d/console.$n" | tail -n 1 | cut -c 6- | tr -d '\r')
        i=$since kept=
        while [ "$i" -le "$n" ]; do
            ! grep -q -a -x recorded "$d/records.$i" 2>/dev/null || kept=1
            i=$((i + 1))
        done
        if [ -n "$kept" ]; then
            fresh=0 how="goes on from the first state not judged"
        else
            fresh=1 since=$((n + 1)) how="records the row again"
        fi
        n=$((n + 1))
        if [ $restarts -gt 3 ]; then
            echo "kernel_power_cut_test: $r, control $control, $mode: machine $n silent for 60 s after \"${last:-its start}\"; not started again" >&2
            echo "kpc-error \"the machine stalled $restarts times\"" >> "$d/console"
            break
        fi
        echo "kpc-restart $restarts: silent for 60 s after \"${last:-its start}\"; the next machine $how" >> "$d/restarts"
        echo "kernel_power_cut_test: $r, control $control, $mode: machine $n silent for 60 s after \"${last:-its start}\"; started again ($restarts of 3), it $how" >&2
    done
    [ ! -f "$d/restarts" ] || cat "$d/restarts" >> "$d/console"
    # MORVANE_KPC_RECHECK=1: one more machine judges every state of the
    # kept recording from the start, which must give the same states and
    # verdicts whatever the restarts.
    if [ -n "${MORVANE_KPC_RECHECK:-}" ] && grep -q -a '^kpc-result ' "$d/console"; then
        n=$((n + 1))
        echo recorded > "$d/records.$n"
        boot "$d" "$r" "$control" "$((n + 1))" 0 "$n" "$mode" || true
        grep -a '^kpc-result ' "$d/console.$((n + 1))" | sed 's/^kpc-result /kpc-recheck /' >> "$d/console"
        grep -q -a '^kpc-recheck ' "$d/console" || echo 'kpc-recheck {}' >> "$d/console"
    fi
    rm -f "$d"/*.img
}

started=$(date +%s)
# A new machine starts as soon as any one ends: the rows take from one to
# twenty minutes, and waiting on the oldest would hold the rest back. Each
# leaves a mark when it ends (POSIX sh has no wait -n).
begun=0
for job in $jobs; do
    while [ $((begun - $(find "$work" -maxdepth 1 -name 'ended.*' | wc -l))) -ge "$max" ]; do
        sleep 2
    done
    begun=$((begun + 1))
    ( trap ": > '$work/ended.$begun'" EXIT; machine "$job" ) &
    pids="$pids $!"
    pids=${pids# }
done
for p in $pids; do wait "$p" || true; done
pids=
echo "$test_name: $(echo $jobs | wc -w) machines, $form form, seed $seed, in $(($(date +%s) - started)) s"

# ------------------------------------------------------------ the table

PYTHONDONTWRITEBYTECODE=1 python3 "$tests/kpc/table.py" "$work" "$form" $jobs
