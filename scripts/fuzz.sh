#!/usr/bin/env bash

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# fuzz.sh BUILD_DIR SECONDS: runs each libFuzzer target for SECONDS, seeded
# from the parser's test table, the bundled sample and the corpus kept in
# tests/fuzz/corpus. Fails on any crash, leak or undefined behaviour.
set -euo pipefail
build=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Inputs that make a target fail are kept here, to be added to its corpus.
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
mkdir -p "$work/table"
"$build/tests/fuzz/write_seeds" "$work/table"
cp "$root/examples/prior-firmware/etc/dynamic/streamprofile.conf" "$work/table/sample"
cp "$root/examples/broken.conf" "$work/table/broken"

for target in parser convert report; do
    # The report reads the same prior files as the conversion.
    corpus="$root/tests/fuzz/corpus/${target/report/convert}"
    mkdir -p "$work/$target"
    # libFuzzer runs every seed before it mutates any, so each input kept in
    # the corpus, a fixed crash among them, is checked again on every run.
    "$build/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$artifacts/$target-" "$work/$target" "$work/table" "$corpus" \
        2>"$work/$target.log" || {
        tail -n 60 "$work/$target.log" >&2
        echo "fuzz: $target found a fault; the input is in $artifacts" >&2
        exit 1
    }
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
    echo "fuzz: $target ran $runs inputs in ${seconds}s from $(find "$work/table" "$corpus" -type f | wc -l) seeds, no fault"
done
