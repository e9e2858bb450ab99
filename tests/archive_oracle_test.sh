#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# archive_oracle_test.sh SURVEY PREVIEW SOURCE_DIR [SEED [COUNT [KEEP]]]
#
# The survey's reading of archives against GNU tar, GNU cpio and unzip
# (archive_oracle.py), in a private mount namespace: the archives are made
# and unpacked in a tmpfs of its own, with the machine's root read-only
# where the namespace allows it, so that nothing an archive holds lands
# outside. CI runs seed 41 with 3,000 archives; scripts/archive-oracle.sh
# runs any seed, longer.
set -eu
survey=$1 preview=$2 src=$3 seed=${4:-41} count=${5:-3000} keep=${6:-}
. "$src/tests/namespace.sh"
for tool in tar cpio unzip gzip bzip2 xz zstd lz4 compress; do
    command -v "$tool" > /dev/null || { echo "archive_oracle_test: $tool is missing (scripts/deps.sh test)" >&2; exit 1; }
done
[ -z "$keep" ] || mkdir -p "$keep"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
in_private_namespace archive_oracle any sh -c '
    set -e
    # The folder for what mismatches is a mount of its own, left writable.
    [ -z "$7" ] || mount --bind "$7" "$7"
    mount -o remount,bind,ro / 2>/dev/null || true
    mount -t tmpfs -o size=2g,mode=0700 tmpfs "$1"
    exec /usr/bin/python3 "$2/tests/archive_oracle.py" "$3" "$4" "$1" --seed "$5" --count "$6" ${7:+--keep "$7"}' \
    sh "$work" "$src" "$survey" "$preview" "$seed" "$count" "$keep"
