#!/usr/bin/env bash
# cross-build.sh: cross-builds morvane and libquarnparser for arm64 with
# Debian's cross toolchain and arm64 GLib (multiarch), then runs the unit
# and end-to-end tests under qemu-user. Needs root (or sudo) for apt and for
# registering qemu with binfmt_misc, which lets the tests start arm64
# programs directly. The build lands in build/arm64/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

"$root/scripts/deps.sh" test
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${sudo[@]}" dpkg --add-architecture arm64
fi
packages=(crossbuild-essential-arm64 libglib2.0-dev:arm64 libgtest-dev:arm64 libstdc++6:arm64 qemu-user-static
    binfmt-support)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}" >&2
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The tests start arm64 programs by path, from scripts and from the
# end-to-end harness, so the kernel must hand them to qemu.
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/register" ]; then
    "${sudo[@]}" mount -t binfmt_misc binfmt_misc "$binfmt"
fi
if [ ! -e "$binfmt/qemu-aarch64" ]; then
    "${sudo[@]}" update-binfmts --enable qemu-aarch64
fi

build=$root/build/arm64
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
for f in "$build/morvane" "$build/quarnparser/libquarnparser.so"; do
    echo "$f: $(readelf -h "$f" | sed -n "s/^ *Machine: *//p")"
done
(cd "$build" && MORVANE_E2E_REQUIRED=1 ctest --output-on-failure -j "$(nproc)")
