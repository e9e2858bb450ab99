#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# kernel_power_cut_test.sh CMAKE BUILD_DIR SOURCE_DIR SHIM [--full] [--fs "ROW..."]
#
# Power cuts during the unit's whole sequence on a real kernel: Debian's own
# (linux-image-amd64) in qemu-system-x86_64, under TCG, since KVM stalls in
# the firmware on the machines this runs on. One machine per file system
# (ext4 with data=ordered and with data=journal, f2fs, btrfs, xfs, and an
# overlay /etc whose upper layer is on ext4), run side by side; each records
# the unit's run under dm-log-writes, replays the log at its flush points,
# at every write and at seeded subsets of each flush epoch, and boots each
# state (tests/kernel_power_cut_vm.py says how). The same on ext4 with
# morvane under the fsync-skipping SHIM must give violating states, or the
# test could not see them.
#
# The machine's root is an ext4 image made with mke2fs -d from the cached
# Debian test root (tests/debian_root.sh), with the build installed as the
# other tests stage it, the kernel's modules, and the tools the machine
# needs (python3, f2fs-tools, btrfs-progs, xfsprogs, kmod). The kernel, a
# static busybox for the initramfs and those tools are Debian packages,
# fetched with apt-get download and unpacked into a cache beside the root's
# ($MORVANE_ROOT_CACHE/kernel-power-cut), never installed on this machine.
#
# The quick form (CTest's): every prefix and flush point, two subsets an
# epoch, two states cut again during their recovery. --full: twelve subsets
# an epoch, six states cut again at all their points, and both controls
# (morvane without fsync, the helper without its syncs) on every file
# system. Either prints a table: each file system's states replayed, fsck
# complaints and violating states. MORVANE_KPC_SEED (default 1) seeds the
# subsets and samples; MORVANE_KPC_JOBS bounds the machines run at once.
#
# Needs root and qemu. Skips (77) without them or without a mirror for the
# packages, or fails under MORVANE_E2E_REQUIRED.
set -eu

test_name=kernel_power_cut_test
tests=$(cd "$(dirname "$0")" && pwd)
. "$tests/fail_skip.sh"

[ $# -ge 4 ] || fail "usage: kernel_power_cut_test.sh CMAKE BUILD_DIR SOURCE_DIR SHIM [--full] [--fs \"ROW...\"]"
cmake=$1 build=$2 source=$3 shim=$4
shift 4
form=quick
rows="ext4 ext4-journal f2fs btrfs xfs overlay"
only=
while [ $# -gt 0 ]; do
    case $1 in
    --full) form=full ;;
    --fs) only=$2; shift ;;
    *) fail "unknown option: $1" ;;
    esac
    shift
done
[ -z "$only" ] || rows=$only
seed=${MORVANE_KPC_SEED:-1}
[ -f "$shim" ] || fail "no fsync-skipping shim at $shim"

[ "$(id -u)" -eq 0 ] || skip "needs root to build the machine's root image"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (qemu-system-x86)"
for tool in mke2fs depmod modprobe dpkg-deb apt-get apt-cache python3 tar; do
    command -v "$tool" >/dev/null || fail "needs $tool"
done
. "$tests/debian_root.sh"
. "$tests/namespace.sh"
debian_root tarball || skip "no Debian root for the machine: debootstrap needs the mirror"

# ------------------------------------------------------------ the cache

# The packages the machine's root needs beyond the Debian test root.
vm_packages="python3 f2fs-tools btrfs-progs xfsprogs kmod dmsetup e2fsprogs"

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
    # Another machine's cache, of an older kernel or package set, goes.
    for old in "$cache_root"/*; do
        case $old in "$tmp" | */new.*) ;; *) rm -rf "$old" ;; esac
    done
    mv "$tmp" "$cache"
}
if [ ! -s "$cache/initrd.cpio" ]; then
    make_cache || skip "cannot download the kernel and the machine's tools: no mirror"
fi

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
cp "$shim" "$root/kpc/fsync_fail_shim.so"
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

# One machine a file system, and the controls: morvane without fsync on
# ext4 (every row with --full), and with --full the helper without its
# syncs.
jobs=
for r in $rows; do jobs="$jobs $r:none"; done
if [ "$form" = full ]; then
    for r in $rows; do jobs="$jobs $r:shim $r:syncs"; done
else
    case " $rows " in *" ext4 "*) jobs="$jobs ext4:shim" ;; esac
fi
max=${MORVANE_KPC_JOBS:-$(($(nproc) / 2))}
[ "$max" -ge 1 ] || max=1
timeout=1500
[ "$form" = quick ] || timeout=7200

# boot DIR ROW CONTROL: runs one machine, its console in DIR/console. Under
# TCG on a loaded host a machine's clock now and then stops for good (qemu
# waits on no timer, the guest idles on an interrupt that never comes). The
# machine says something at least every 10 s: a console silent for a minute
# ends it, with status 3, and it is started again once.
boot() {
    d=$1 r=$2 control=$3
    disk=128M
    # mkfs.xfs refuses less than 300 MiB.
    [ "$r" != xfs ] || disk=320M
    rm -f "$d"/*.img
    truncate -s "$disk" "$d/data.img"
    truncate -s 2G "$d/log.img" "$d/log2.img"
    drives=
    for img in data log log2; do
        drives="$drives -drive file=$d/$img.img,if=virtio,format=raw,cache=unsafe"
    done
    # shellcheck disable=SC2086
    qemu-system-x86_64 -accel tcg -m 1536 -smp 1 -nodefaults -no-user-config -display none \
        -serial stdio -no-reboot -kernel "$cache/kernel/boot/vmlinuz-$kabi" -initrd "$cache/initrd.cpio" \
        -append "console=ttyS0 quiet panic=-1 kpc.fs=$r kpc.form=$form kpc.seed=$seed kpc.control=$control" \
        -drive "file=$work/root.img,if=virtio,format=raw,readonly=on" $drives \
        < /dev/null > "$d/console" 2>&1 &
    q=$!
    echo "$q" > "$d/pid"
    waited=0 quiet=0 size=0
    while kill -0 "$q" 2>/dev/null; do
        sleep 5
        waited=$((waited + 5)) quiet=$((quiet + 5))
        now=$(wc -c < "$d/console")
        [ "$now" = "$size" ] || { size=$now; quiet=0; }
        if [ $quiet -ge 60 ] || [ $waited -ge $timeout ]; then
            kill "$q" 2>/dev/null || true
            wait "$q" 2>/dev/null || true
            rm -f "$d/pid"
            [ $quiet -ge 60 ] && return 3
            echo "kpc-error \"no result after $timeout s\"" >> "$d/console"
            return 1
        fi
    done
    wait "$q" || echo "kpc-error \"the machine exited with $?\"" >> "$d/console"
    rm -f "$d/pid"
}

machine() {
    r=${1%:*} control=${1#*:}
    d=$work/$r.$control
    mkdir "$d"
    status=0
    boot "$d" "$r" "$control" || status=$?
    if [ $status -eq 3 ]; then
        mv "$d/console" "$d/console.stalled"
        boot "$d" "$r" "$control" || status=$?
        echo "kpc-stalled $(grep -a -c . "$d/console.stalled")" >> "$d/console"
        [ $status -ne 3 ] || echo "kpc-error \"the machine's clock stopped twice\"" >> "$d/console"
    fi
    rm -f "$d"/*.img
}

started=$(date +%s)
running=0
for job in $jobs; do
    if [ "$running" -ge "$max" ]; then
        wait_one=${pids%% *}
        wait "$wait_one" || true
        pids=${pids#* }
        running=$((running - 1))
    fi
    machine "$job" &
    pids="$pids $!"
    pids=${pids# }
    running=$((running + 1))
done
for p in $pids; do wait "$p" || true; done
pids=
echo "$test_name: $(echo $jobs | wc -w) machines, $form form, seed $seed, in $(($(date +%s) - started)) s"

# ------------------------------------------------------------ the table

python3 - "$work" "$form" $jobs <<'EOF'
import json, os, sys

work, form, jobs = sys.argv[1], sys.argv[2], sys.argv[3:]
names = {"ext4": "ext4 data=ordered", "ext4-journal": "ext4 data=journal", "f2fs": "f2fs", "btrfs": "btrfs",
         "xfs": "xfs", "overlay": "overlay, upper on ext4"}
controls = {"none": "", "shim": ", morvane without fsync", "syncs": ", helper without syncs"}
failures, seen = [], {"shim": 0, "syncs": 0}
print("| file system | states replayed | fsck complaints | violations | cut again: states | fsck | violations "
      "| entries (flushes) | booted | s |")
print("|---|---|---|---|---|---|---|---|---|---|")
for job in jobs:
    row, control = job.split(":")
    label = names[row] + controls[control]
    lines = open(os.path.join(work, "%s.%s" % (row, control), "console"), errors="replace").read().splitlines()
    result = next((json.loads(l[len("kpc-result "):]) for l in lines if l.startswith("kpc-result ")), None)
    if result is None:
        error = next((json.loads(l[len("kpc-error "):]) for l in lines if l.startswith("kpc-error ")), "no result")
        print("| %s | - | - | - | - | - | - | - | - | - |" % label)
        failures.append("%s: %s\n%s" % (label, error, "\n".join(lines[-30:])))
        continue
    r = result
    if any(l.startswith("kpc-stalled") for l in lines):
        label += " (started again: its clock stopped)"
    print("| %s | %d | %d | %d | %d | %d | %d | %d (%d) | %d | %d |" % (
        label, r["states"], r["fsck"], r["violations"], r["second_states"], r["second_fsck"],
        r["second_violations"], r["entries"], r["flushes"], r["booted"] + r["second_booted"], r["seconds"]))
    bad = r["violations"] + r["second_violations"]
    print("    time: %s: %s" % (label, ", ".join("%s %d s" % kv for kv in r["spent"].items())))
    for e in r["fsck_examples"]:
        print("    fsck: %s: %s" % (label, e.replace("\n", " | ")[:600]))
    for e in r["examples"][:3 if control != "none" else 6]:
        print("    violation: %s: %s" % (label, e[:600]))
    if control == "none" and bad:
        failures.append("%s: %d violating states" % (label, bad))
    if control != "none":
        seen[control] += bad
for control, count in seen.items():
    if any(j.endswith(":" + control) for j in jobs) and count == 0:
        failures.append("no file system gives a violating state%s, so the test cannot see that fault"
                        % controls[control])
for f in failures:
    print("kernel_power_cut_test: " + f, file=sys.stderr)
sys.exit(1 if failures else 0)
EOF
