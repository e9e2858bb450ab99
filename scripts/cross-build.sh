#!/usr/bin/env bash

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# cross-build.sh [ARCH]: cross-builds morvane, its boot helper morvane-once
# and libquarnparser for a Debian architecture (default arm64; tested:
# arm64, armhf, s390x) with Debian's cross toolchain, then runs the unit and
# end-to-end tests under qemu-user.
#
# The target's GLib, GoogleTest and C and C++ runtimes are unpacked from
# their Debian packages into build/ARCH-root/ rather than installed through
# multiarch, which would tie them to the versions installed on the host (a
# mirror without the target's security updates then has none that fit).
# Needs root (or sudo) for apt and for registering qemu with binfmt_misc,
# which lets the tests start target programs directly. The build lands in
# build/ARCH/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
arch=${1:-arm64}
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

"$root/scripts/deps.sh" test
install_missing() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return
    echo "installing: ${missing[*]}" >&2
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}
install_missing dpkg-dev qemu-user-static binfmt-support

gnu_type=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
cpu=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)
# qemu names a few processors differently from Debian.
case "$cpu" in
i686) qemu_cpu=i386 ;;
powerpc64le) qemu_cpu=ppc64le ;;
*) qemu_cpu=$cpu ;;
esac
install_missing "crossbuild-essential-$arch"
qemu=$(command -v "qemu-$qemu_cpu-static") || { echo "no qemu-user binary for $arch" >&2; exit 1; }

# The target's packages, unpacked. apt needs the architecture in its lists
# to download them; nothing of it is installed.
target_root=$root/build/$arch-root
# GLib and json-glib with what their pkg-config files and libraries name,
# GoogleTest, and the C and C++ runtimes for qemu.
packages=(libc6 libgcc-s1 libstdc++6 libgtest-dev libglib2.0-0 libglib2.0-dev libjson-glib-1.0-0
    libjson-glib-dev libpcre2-8-0 libpcre2-16-0 libpcre2-32-0 libpcre2-posix3 libpcre2-dev libffi8 libffi-dev
    zlib1g zlib1g-dev libmount1 libmount-dev libblkid1 libblkid-dev libselinux1 libselinux1-dev libsepol2
    libsepol-dev)
if [ "$(cat "$target_root/.unpacked" 2>/dev/null)" != "${packages[*]}" ]; then
    if ! grep -qx "$arch" <<< "$(dpkg --print-foreign-architectures)"; then
        "${sudo[@]}" dpkg --add-architecture "$arch"
        "${sudo[@]}" apt-get update -q
    fi
    debs=$root/build/$arch-debs
    rm -rf "$debs" "$target_root"
    mkdir -p "$debs" "$target_root"
    (cd "$debs" && apt-get download "${packages[@]/%/:$arch}")
    for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$target_root"; done
    # qemu looks up every absolute path below the root first, so the root
    # must hold nothing that shadows the host's /etc.
    rm -rf "$target_root/etc" "$target_root/usr/share/doc" "$target_root/usr/share/man"
    echo "${packages[*]}" > "$target_root/.unpacked"
fi

# The tests start target programs by path, from scripts and from the
# end-to-end harness, so the kernel must hand them to qemu.
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/register" ]; then
    "${sudo[@]}" mount -t binfmt_misc binfmt_misc "$binfmt"
fi
if [ "$qemu_cpu" != "$(uname -m)" ] && [ ! -e "$binfmt/qemu-$qemu_cpu" ]; then
    "${sudo[@]}" update-binfmts --enable "qemu-$qemu_cpu"
fi

build=$root/build/$arch
mkdir -p "$build"
toolchain=$build/toolchain.cmake
cat > "$toolchain" <<TOOLCHAIN
set(MORVANE_TARGET_GNU_TYPE $gnu_type)
set(MORVANE_TARGET_MULTIARCH $multiarch)
set(MORVANE_TARGET_PROCESSOR $cpu)
set(MORVANE_TARGET_ROOT $target_root)
set(MORVANE_TARGET_QEMU $qemu)
include($root/cmake/cross.cmake)
TOOLCHAIN

start=$(date +%s)
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMORVANE_SURVEY=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
echo "build: $(($(date +%s) - start)) s"
for f in "$build/morvane" "$build/morvane-once" "$build/quarnparser/libquarnparser.so.0"; do
    "$gnu_type-strip" -o "$build/stripped" "$f"
    echo "$f: $(readelf -h "$f" | sed -n 's/^ *Machine: *//p'), $(readelf -h "$f" | sed -n 's/^ *Class: *//p')," \
        "$(stat -c %s "$build/stripped") bytes stripped"
done
rm -f "$build/stripped"
# Programs that the kernel hands to qemu find the target's libraries here.
export QEMU_LD_PREFIX=$target_root
(cd "$build" && MORVANE_E2E_REQUIRED=1 ctest --output-on-failure -j "$(nproc)")
