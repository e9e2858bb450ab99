#!/usr/bin/env bash

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# test-i386.sh: builds for 32-bit x86 and runs the whole suite on this
# 64-bit x86 host, once plainly and once with AddressSanitizer and UBSan.
# size_t and long are 32 bits wide there, as on 32-bit ARM, and unlike under
# qemu-user the sanitizers and address-space limits work. Uses Debian's i686
# cross compiler with i386 GLib and GoogleTest through multiarch (g++-multilib
# would remove every other cross compiler). Builds in build/i386/ and
# build/i386-asan/. Needs root (or sudo) for apt.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

"$root/scripts/deps.sh" test
if ! grep -qx i386 <<< "$(dpkg --print-foreign-architectures)"; then
    "${sudo[@]}" dpkg --add-architecture i386
fi
packages=(crossbuild-essential-i386 libc6:i386 libstdc++6:i386 libglib2.0-dev:i386 libjson-glib-dev:i386 libgtest-dev:i386
    libasan8:i386 libubsan1:i386)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}" >&2
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

toolchain=$root/cmake/i686-linux-gnu.cmake
jobs=$(nproc)
cmake -S . -B build/i386 -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMORVANE_SURVEY=OFF >/dev/null
cmake --build build/i386 -j "$jobs"
(cd build/i386 && MORVANE_E2E_REQUIRED=1 ctest --output-on-failure -j "$jobs")

cmake -S . -B build/i386-asan -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Debug \
    -DMORVANE_SANITIZE=ON -DMORVANE_SURVEY=OFF >/dev/null
cmake --build build/i386-asan -j "$jobs"
(cd build/i386-asan && MORVANE_E2E_REQUIRED=1 ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j "$jobs")
