#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# package_install_test.sh DEBS_DIR SOURCE_DIR [REFERENCE_PREVIEW]
#
# Installs the project's .deb files on a clean system, a minimal Debian root
# of this machine's release (tests/debian_root.sh), in a chroot in a private
# mount namespace, with their dependencies from the mirror. Then:
#   - installing enabled no instance of the unit;
#   - the root's / is 0755, as on every system, and installing gave no
#     loader error (a root only root could enter broke every other user);
#   - morvane-survey and morvane-preview run on the bundled dumps, as root
#     and as an unprivileged user, as a device's own services run them, the
#     preview's output the same as REFERENCE_PREVIEW's (the build's own);
#   - a consumer builds against libquarnparser-dev, with pkg-config and with
#     CMake, and reads the sample;
#   - systemd-analyze verify accepts the installed unit;
#   - purging the packages, and the dependencies they brought, leaves none
#     of their files and no file that was not there before.
# Needs root for the chroot. Skips (77) where it cannot run, or fails under
# MORVANE_E2E_REQUIRED.
set -eu

test_name=package_install_test
. "$(dirname "$0")/fail_skip.sh"

if [ "${1:-}" != --inside ]; then
    debs=$1 source=$2 reference=${3:-}
    [ "$(id -u)" -eq 0 ] || skip "needs root for a chroot"
    unshare --mount --propagation private true 2>/dev/null || skip "cannot make a private mount namespace"
    ls "$debs"/*.deb >/dev/null 2>&1 || fail "no .deb files in $debs"
    . "$(dirname "$0")/debian_root.sh"
    debian_root tarball || fail "no Debian root to install into"
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    root=$work/root
    mkdir "$root"
    tar -C "$root" -xf "$tarball"
    mkdir -p "$root/tmp/debs" "$root/tmp/src/tests"
    for f in "$debs"/*.deb; do
        case $f in *-dbgsym_*) ;; *) cp "$f" "$root/tmp/debs/" ;; esac
    done
    cp -r "$source/examples" "$root/tmp/src/"
    cp -r "$source/tests/consumer" "$source/tests/c_api_test.c" "$root/tmp/src/tests/"
    if [ -n "$reference" ]; then
        "$reference" "$source/examples/prior-firmware" > "$work/reference.out" 2>/dev/null ||
            fail "the reference preview failed"
        cp "$work/reference.out" "$root/tmp/reference.out"
    fi
    cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    unshare --mount --propagation private sh "$0" --inside "$root"
    exit $?
fi
root=$2

[ "$(stat -c %a "$root")" = 755 ] || fail "the Debian root's / is $(stat -c %a "$root"), not 755"
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 "$@"; }
as_user() {
    chroot --userspec=nobody:nogroup "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/nonexistent LC_ALL=C.UTF-8 "$@"
}

# Everything on the root's file system, but what apt and dpkg keep for
# themselves.
tree() {
    in_root find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /run \
        -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache -o -path /var/log \) -prune \
        -o -print | sort
}

tree > "$root/tmp/before"
out=$(in_root apt-get update -q 2>&1) || fail "apt-get update: $out"
out=$(in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /tmp/debs/*.deb' 2>&1) ||
    fail "apt-get install: $out"
case $out in *"error while loading shared libraries"* | *"Permission denied"*) fail "apt-get install: $out" ;; esac
packages="libquarnparser0 libquarnparser-dev morvane morvane-tools"
for p in $packages; do
    in_root dpkg-query -W -f='${Status}\n' "$p" | grep -q '^install ok installed$' || fail "$p is not installed"
done
echo "package_install_test: installed $(in_root dpkg-query -W -f='${Package} ${Version}\n' $packages | paste -s -d, -)"
in_root sh -c "dpkg -L $packages" | sort -u > "$root/tmp/owned"

# An instance is the image's to enable, never the package's.
! ls "$root"/etc/systemd/system/*.wants/morvane* >/dev/null 2>&1 || fail "installing enabled: $(ls "$root"/etc/systemd/system/*.wants/morvane*)"

# The tools, as a release pipeline runs them.
out=$(in_root sh -c 'morvane-survey /tmp/src/examples/dumps/*' 2>&1) || fail "morvane-survey: $out"
case $out in "4 dumps: 3 lose data, 1 does not load, 0 cannot be read"*) ;; *) fail "morvane-survey said: $out" ;; esac
in_root morvane-preview /tmp/src/examples/prior-firmware > "$root/tmp/preview.out" 2>"$root/tmp/preview.err" ||
    fail "morvane-preview: $(cat "$root/tmp/preview.err")"
if [ -f "$root/tmp/reference.out" ]; then
    cmp -s "$root/tmp/preview.out" "$root/tmp/reference.out" || fail "morvane-preview's output differs from the build's"
fi
in_root morvane-preview --json /tmp/src/examples/prior-firmware > /dev/null 2>&1 || fail "morvane-preview --json failed"
# And as a user that owns nothing there, writing only its own output.
out=$(as_user sh -c 'morvane-survey --jsonl /tmp/user.jsonl /tmp/src/examples/dumps/*' 2>&1) ||
    fail "morvane-survey as nobody: $out"
case $out in "4 dumps: 3 lose data, 1 does not load, 0 cannot be read"*) ;; *) fail "morvane-survey as nobody said: $out" ;; esac
[ "$(wc -l < "$root/tmp/user.jsonl")" -eq 4 ] || fail "morvane-survey as nobody wrote: $(cat "$root/tmp/user.jsonl")"
as_user morvane-preview /tmp/src/examples/prior-firmware > "$root/tmp/user-preview.out" 2> "$root/tmp/user-preview.err" ||
    fail "morvane-preview as nobody: $(cat "$root/tmp/user-preview.err")"
cmp -s "$root/tmp/user-preview.out" "$root/tmp/preview.out" || fail "morvane-preview's output as nobody differs from root's"
cmp -s "$root/tmp/user-preview.err" "$root/tmp/preview.err" || fail "morvane-preview's report as nobody differs from root's"
rm -f "$root/tmp/user.jsonl"
in_root sh -c 'quarnparse /tmp/src/examples/prior-firmware/etc/dynamic/streamprofile.conf > /dev/null' ||
    fail "quarnparse failed"
# Help and version, as package checks and help2man read them.
version=$(in_root dpkg-query -W -f='${Version}' morvane)
for tool in morvane morvane-preview morvane-survey; do
    out=$(in_root "$tool" --version 2>&1) || fail "$tool --version: $out"
    [ "$out" = "$tool $version" ] || fail "$tool --version said: $out"
    in_root "$tool" --help > /dev/null 2>&1 || fail "$tool --help failed"
done
in_root /usr/libexec/morvane-once --help > /dev/null 2>&1 || fail "morvane-once --help failed"

# A consumer of the -dev package, both ways.
sample=/tmp/src/examples/prior-firmware/etc/dynamic/streamprofile.conf
out=$(in_root sh -c "cc -std=c99 -Wall -Wextra -Werror /tmp/src/tests/c_api_test.c \$(pkg-config --cflags --libs quarnparser) \
    -o /tmp/pc-consumer && /tmp/pc-consumer $sample" 2>&1) || fail "the pkg-config consumer: $out"
out=$(in_root sh -c "cmake -S /tmp/src/tests/consumer -B /tmp/cmake-consumer -DSOURCE=/tmp/src/tests/c_api_test.c \
    && cmake --build /tmp/cmake-consumer && /tmp/cmake-consumer/consumer $sample" 2>&1) ||
    fail "the CMake consumer: $out"

# The unit as installed, for an instance.
out=$(in_root sh -c 'mkdir -p /tmp/unit && cp /lib/systemd/system/morvane@.service /tmp/unit/morvane@mnt-prior.service &&
    cd /tmp/unit && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify ./morvane@mnt-prior.service' 2>&1) ||
    fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify complained: $out"

# Purged, with what came with them: nothing of theirs, and nothing new, stays.
out=$(in_root sh -c "DEBIAN_FRONTEND=noninteractive apt-get purge -y -q $packages && \
    DEBIAN_FRONTEND=noninteractive apt-get autoremove --purge -y -q" 2>&1) || fail "purge: $out"
left=
while IFS= read -r f; do
    [ -e "$root$f" ] || [ -L "$root$f" ] || continue
    # Directories are shared, and so are the links of a merged /usr; one of
    # theirs left behind shows below as new.
    [ -d "$root$f" ] && continue
    left="$left $f"
done < "$root/tmp/owned"
[ -z "$left" ] || fail "purged, but still there:$left"
tree > "$root/tmp/after"
new=$(comm -13 "$root/tmp/before" "$root/tmp/after")
[ -z "$new" ] || fail "after the purge, new files: $new"
echo "package_install_test: installed, used and purged $(echo $packages | wc -w) packages; nothing left"
