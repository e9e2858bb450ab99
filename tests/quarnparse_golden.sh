#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# quarnparse_golden.sh QUARNPARSE FILE GOLDEN STATUS
# Runs quarnparse on FILE and compares stdout and stderr, together, and the
# exit status with what is expected.
set -u
out=$("$1" "$2" 2>&1)
status=$?
# The diagnostic names the file as given; keep the golden copy independent of
# where the tree is checked out.
out=$(printf '%s\n' "$out" | sed "s|$2|FILE|g")
if [ "$status" -ne "$4" ]; then
    echo "exit status $status, expected $4"
    exit 1
fi
printf '%s\n' "$out" | diff -u "$3" - || exit 1
