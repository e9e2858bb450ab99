#!/usr/bin/env bash

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# test.sh: checks every file's licence, builds the project and runs every
# test.
#  1. the whole suite (parser, unit, end to end, valgrind on the end-to-end
#     scenarios);
#  2. the whole suite again, built with AddressSanitizer and UBSan;
#  3. each libFuzzer target for FUZZ_SECONDS (default 60).
# The end-to-end tests need root or user namespaces. With
# MORVANE_E2E_REQUIRED=1 (set by CI) they fail instead of skipping.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/deps.sh" test

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}

echo "== licences (REUSE)"
reuse lint --quiet || { reuse lint; exit 1; }

echo "== build and test"
cmake -S . -B build/default -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/default -j "$jobs"
ctest --test-dir build/default --output-on-failure -j "$jobs"

echo "== build and test with AddressSanitizer and UBSan"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DMORVANE_SANITIZE=ON
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== fuzz, ${fuzz_seconds}s a target"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMORVANE_FUZZ=ON -DMORVANE_TESTS=OFF
cmake --build build/fuzz -j "$jobs"
"$root/scripts/fuzz.sh" build/fuzz "$fuzz_seconds"

echo "== all tests passed"
