#!/usr/bin/env bash

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# kernel-power-cut.sh [--quick] [--fs "ROW..."]: the power-cut test on a real
# kernel in its full form, and its table: for each row (ext4 data=ordered,
# ext4 data=journal, f2fs, btrfs, xfs, an overlay over ext4, UBIFS on
# simulated NAND with the default compression and with compr=none), the
# states replayed from the unit's logged writes (and from a recording with a
# commit forced at every call), the states its fsck complains about, and the
# states that violate the crash-state test's judgement, for the build as it
# is and for each faulty version of the catalogue (tests/kpc/table.py),
# which should violate where they are known to.
# --quick runs CTest's form instead. MORVANE_KPC_SEED picks the subsets and
# samples (default 1); MORVANE_KPC_JOBS bounds the machines run at once;
# MORVANE_KPC_JOBS_ONLY="ROW:CONTROL:MODE ..." runs those machines alone.
# Builds build/default first, as scripts/test.sh does; needs root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
form=--full
args=()
while [ $# -gt 0 ]; do
    case $1 in
    --quick) form= ;;
    --fs) args+=(--fs "$2"); shift ;;
    *) echo "usage: kernel-power-cut.sh [--quick] [--fs \"ROW...\"]" >&2; exit 2 ;;
    esac
    shift
done
"$root/scripts/deps.sh" test
cmake -S . -B build/default -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/default -j "$(nproc)" >/dev/null
exec sh tests/kernel_power_cut_test.sh "$(command -v cmake)" build/default "$root" \
    build/default/tests/faulty $form "${args[@]}"
