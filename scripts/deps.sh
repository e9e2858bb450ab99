#!/usr/bin/env bash

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# deps.sh [build|test|bench|package]: installs the Debian packages that the
# build (or the build and every test, the benchmarks, or the Debian packages'
# build and checks) needs and that are not installed yet.
set -euo pipefail

packages=(cmake make g++ pkg-config libglib2.0-dev libjson-glib-dev libarchive-dev zlib1g-dev libdeflate-dev libmimalloc-dev libsimdjson-dev)
case "${1:-test}" in
test) packages+=(libgtest-dev rapidjson-dev clang libclang-rt-dev valgrind strace util-linux groff-base man-db systemd systemd-container debootstrap busybox e2fsprogs squashfs-tools jq python3 python3-jsonschema libarchive-tools cpio unzip zip bzip2 xz-utils zstd lz4 ncompress chromium python3-websocket reuse bash-completion qemu-system-x86 kmod slurm-wlm munge iproute2) ;;
bench) packages+=(libbenchmark-dev util-linux valgrind slurm-wlm munge iproute2) ;;
package) packages+=(git dpkg-dev debhelper lintian diffoscope-minimal faketime debootstrap) ;;
esac

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "installing: ${missing[*]}" >&2
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
