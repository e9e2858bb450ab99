#!/usr/bin/env bash

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# fuzz.sh BUILD_DIR SECONDS [TARGET...]: runs each libFuzzer target (all
# seven by default) for SECONDS, seeded from the parser's test table, the bundled
# sample, the survey's dumps and lines (tests/fuzz/survey_seeds.sh) and the
# corpus kept in tests/fuzz/corpus. Fails on any crash, leak, undefined
# behaviour, or, for the survey's targets, an input past the memory or time
# its budgets allow. FUZZ_FLAGS adds libFuzzer options (-jobs=N, -workers=N).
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

# The survey's targets are held to what one dump's budgets allow: the real
# ones (include/archive_tree.h, --max-member-size's default in
# src/survey/options.h) for archive_budgets and line, and the low ones that
# tests/fuzz/CMakeLists.txt builds archive with: memory for the largest
# member read twice (its data and the parser's copy) and an index of the
# most members at 1 KiB each under the sanitizers, with 1 GiB for the
# sanitizers and libFuzzer themselves (AddressSanitizer keeps 256 MB of
# freed memory in quarantine, across inputs); time for the most bytes
# decompressed at 256 MiB/s and the most members at 20,000/s, at least 1 s.
real() { sed -n "s/^#define MORVANE_$1 \([0-9]*\).*/\1/p" "$root/include/archive_tree.h"; }
low() { sed -n "s/^ *set(fuzz_$1 \([0-9]*\))$/\1/p" "$root/tests/fuzz/CMakeLists.txt"; }
member_mb=$(sed -n 's/.*default_max_member_size = \([0-9]*\)u << 20;.*/\1/p' "$root/src/survey/options.h")
figures=("$(real MEMBERS_BUDGET)" "$(real BYTES_BUDGET)" "$member_mb" "$(low members_budget)" "$(low bytes_budget)"
    "$(low max_member_size)")
for figure in "${figures[@]}"; do
    [ -n "$figure" ] || { echo "fuzz: cannot read the budgets" >&2; exit 1; }
done
# limits MEMBERS BYTES MEMBER_BYTES: libFuzzer's options for those budgets.
limits_for() {
    local timeout=$(($2 / (256 << 20) + $1 / 20000))
    echo "-rss_limit_mb=$(((2 * $3 + $1 * 1024) / (1 << 20) + 1024)) -timeout=$((timeout > 0 ? timeout : 1))"
}
real_limits=$(limits_for "${figures[0]}" "${figures[1]}" $((figures[2] << 20)))
# The low budgets' inputs are no larger than their largest prior file: an
# input that is no archive is read whole as a prior file, whose findings,
# each naming its group, grow with the square of its size. Their inputs use
# a few MB, so libFuzzer need not give the quarantine's memory back to the
# system each second once past half the limit, only for the next inputs to
# fault it in again.
low_limits="$(limits_for "${figures[3]}" "${figures[4]}" "${figures[5]}") -max_len=${figures[5]}"
low_limits+=" -purge_allocator_interval=-1"
"$root/tests/fuzz/survey_seeds.sh" "$build/morvane-survey" "$work/survey" > /dev/null
# gzip's inputs begin with the size of their chunks, less one: 1, 7, 4096
# and 65,536 bytes.
mkdir -p "$work/gzip-seeds"
for f in "$root"/tests/golden/gzip/*.gz "$work"/survey/archive/*.gz; do
    [ -f "$f" ] || continue
    for size in '\000\000' '\006\000' '\377\017' '\377\377'; do
        { printf "$size"; cat "$f"; } > "$work/gzip-seeds/$(basename "$f")-$(printf "$size" | od -An -tx1 | tr -d ' ')"
    done
done

targets=("${@:3}")
[ ${#targets[@]} -gt 0 ] || targets=(parser convert report archive archive_budgets gzip line)
for target in "${targets[@]}"; do
    case $target in
    # The report reads the same prior files as the conversion.
    parser | convert | report) seeds="$work/table"; corpus="$root/tests/fuzz/corpus/${target/report/convert}"
        limits=() ;;
    # Both archive targets take the same seeds and corpus.
    archive*) seeds="$work/survey/archive"; corpus="$root/tests/fuzz/corpus/archive"
        if [ "$target" = archive ]; then read -ra limits <<< "$low_limits"; else read -ra limits <<< "$real_limits"; fi ;;
    # Its inputs stop at 64 chunks, 4 MiB at most.
    gzip) seeds="$work/gzip-seeds"; corpus="$root/tests/fuzz/corpus/gzip"; limits=(-rss_limit_mb=2048 -timeout=10) ;;
    *) seeds="$work/survey/$target"; corpus="$root/tests/fuzz/corpus/$target"
        read -ra limits <<< "$real_limits" ;;
    esac
    mkdir -p "$work/$target" "$corpus"
    # libFuzzer runs every seed before it mutates any, so each input kept in
    # the corpus, a fixed crash among them, is checked again on every run.
    "$build/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 ${FUZZ_FLAGS:-} "${limits[@]}" \
        -artifact_prefix="$artifacts/$target-" "$work/$target" "$seeds" "$corpus" \
        2>"$work/$target.log" || {
        tail -n 60 "$work/$target.log" >&2
        echo "fuzz: $target found a fault; the input is in $artifacts" >&2
        exit 1
    }
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
    echo "fuzz: $target ran $runs inputs in ${seconds}s ($((runs / seconds)) a second) from" \
        "$(find "$seeds" "$corpus" -type f | wc -l) seeds, no fault"
done
