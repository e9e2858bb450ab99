#!/usr/bin/env bash

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# run-sample.sh: builds morvane and migrates the bundled prior firmware tree,
# examples/prior-firmware/, as it would run on a device. It runs inside a
# throwaway mount namespace whose /etc is an empty tmpfs, so the machine's
# own /etc is never touched. It prints the tool's messages, its exit status
# and the resulting streamprofiles.conf.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/deps.sh" build

cmake -S . -B build/sample -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_TESTS=OFF >/dev/null
cmake --build build/sample -j "$(nproc)" >/dev/null

namespace=(unshare --mount --propagation private)
[ "$(id -u)" -eq 0 ] || namespace=(unshare --map-root-user --mount --propagation private)

"${namespace[@]}" bash -s "$root/build/sample/morvane" "$root/examples/prior-firmware" <<'SCRIPT'
set -eu
tool=$1
prior=$2
mount -t tmpfs tmpfs /etc
mkdir -p /etc/streamprofile-service /etc/dynamic/param
# The running system still holds the vostel files that the migration removes.
printf '[vostel]\n' > /etc/dynamic/streamprofile.conf
printf '[vostel]\n' > /etc/dynamic/param/streamprofile.conf

echo "\$ morvane $prior"
set +e
"$tool" "$prior" 2>&1  # its messages, which all go to stderr
status=$?
set -e
echo
echo "exit status: $status"
echo
echo "--- /etc/streamprofile-service/streamprofiles.conf"
cat /etc/streamprofile-service/streamprofiles.conf
echo "---"
echo "left in /etc/dynamic: $(find /etc/dynamic -type f | wc -l) files"
exit "$status"
SCRIPT
