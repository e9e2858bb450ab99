#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# c_api_build.sh CC INCLUDE_DIR LIB_DIR SOURCE FILE
# Compiles SOURCE as a plain C program with nothing but the public header
# and -lquarnparser, then runs it on FILE.
set -eu
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$1" -std=c99 -Wall -Wextra -Werror -I"$2" "$4" -L"$3" -lquarnparser -o "$out"
LD_LIBRARY_PATH="$3" "$out" "$5"
