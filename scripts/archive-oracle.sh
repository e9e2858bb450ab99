#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# archive-oracle.sh [SEED [COUNT [BUILD_DIR]]]: the survey's reading of
# archives against GNU tar, cpio and unzip, longer than CI runs it (100,000
# archives by default) and with any seed (the date's by default). Each
# archive that the survey reads other than the programs unpack it is kept
# in /tmp/archive-oracle-SEED with why, for a fixture in tests/golden/archives.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seed=${1:-$(date +%Y%m%d)} count=${2:-100000} build=${3:-$root/build/default}
"$root/scripts/deps.sh" test
exec sh "$root/tests/archive_oracle_test.sh" "$build/morvane-survey" "$build/morvane-preview" "$root" \
    "$seed" "$count" "/tmp/archive-oracle-$seed"
