#!/usr/bin/env bash

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# bench/run.sh [--quick] [--strict]: builds the benchmark programs in
# Release, generates inputs, and measures the real morvane against its floors
# side by side, in a throwaway mount namespace whose /etc is a tmpfs, as the
# sample run does. Prints one table, the page's rows, the Google Benchmark
# cases, and last a line that counts the rows that MISS.
#   --quick   smaller sizes and fewer runs, to try the harness out
#   --strict  exit 1 when any row MISSes, not only when one FAILED
#
# Each row measures a command A against a baseline B, side by side in this
# run (alternating, medians), and says what A and B are: their median times
# in the row's unit, the ratio of the times with its target, both peak RSS
# in MB and their ratio with its target. The last column says MISS when a
# ratio is over its target, ok when none is, and - for a row without one.
# Nothing here is a test; no time is asserted.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick= strict=
for arg in "$@"; do
    case $arg in
    --quick) quick=--quick ;;
    --strict) strict=yes ;;
    *)
        echo "bench/run.sh: unknown option '$arg'" >&2
        echo "Try 'bench/run.sh --quick' or 'bench/run.sh --strict'." >&2
        exit 2
        ;;
    esac
done

"$root/scripts/deps.sh" bench
build=$root/build/bench
# No RUNPATH: as on a device the loader finds libquarnparser through its
# cache, not by trying a build directory first for every library.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMORVANE_TESTS=OFF -DMORVANE_BENCH=ON \
    -DCMAKE_SKIP_RPATH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

data=$(mktemp -d /tmp/morvane-bench.XXXXXX)
trap 'rm -rf "$data"' EXIT

if [ "$quick" = --quick ]; then
    sizes=(1000 10000); dup_sizes=(10000); runs_big=3
else
    sizes=(1000 10000 100000 1000000); dup_sizes=(100000 1000000); runs_big=5
fi
gen() { "$build/bench/bench_gen" "$data/$1" "$2" 7 "$3" 0.1; }
for n in "${sizes[@]}"; do gen "n$n" "$n" 0; done
gen small 50 0
# The survey's dumps: tar.gz of 1 to 50 profiles each, and the same trees
# unpacked for the baseline of one preview process per dump.
if [ "$quick" = --quick ]; then survey_sizes=(200 2000); else survey_sizes=(2000 20000); fi
for n in "${survey_sizes[@]}"; do python3 "$root/bench/gen_dumps.py" "$data/dumps$n" "$n" 11; done
# The survey's memory: the hostile archives of its tests, and a slow dump
# (one prior file of many profiles) given before the small ones.
python3 "$root/tests/hostile_dumps.py" "$data/hostile"
python3 "$root/tests/budget_dumps.py" "$data/budget"
if [ "$quick" = --quick ]; then slow_profiles=30000; else slow_profiles=300000; fi
python3 - "$data/slow.conf" "$slow_profiles" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    for p in range(int(sys.argv[2])):
        f.write("[StreamProfile.S%d]\nName = Profile %d\nDescription = stream %d\n" % (p, p, p))
PY
{ echo "$data/slow.conf"; cat "$data/dumps${survey_sizes[0]}/dumps.list"; } > "$data/slow-first.list"
# A dump's memory against its prior file's size: the slow dump's prior file
# as a directory dump and as a tar.gz.
mkdir -p "$data/big/etc/dynamic"
cp "$data/slow.conf" "$data/big/etc/dynamic/streamprofile.conf"
tar -C "$data/big" -czf "$data/big.tar.gz" etc
# Memory flat in the fleet's size (200,000 dumps against 20,000), and a
# million bare prior files (10,000 for a quick run, for the page's rows).
survey_huge=
if [ "$quick" = --quick ]; then bare_count=10000; page_sizes=(10000); else bare_count=1000000; page_sizes=(10000 100000 1000000); fi
python3 - "$data/bare" "$bare_count" <<'PY'
import os, sys
out, n = sys.argv[1], int(sys.argv[2])
with open(out + ".list", "w") as listing:
    for i in range(n):
        folder = "%s/%03d" % (out, i // 10000)
        if i % 10000 == 0:
            os.makedirs(folder, exist_ok=True)
        path = "%s/dev-%07d.conf" % (folder, i)
        with open(path, "w") as f:
            f.write("[StreamProfile.S0]\nName = Quality\n[StreamProfile.S1]\nName = Night %d\n" % (i % 97))
        listing.write(path + "\n")
PY
if [ "$quick" != --quick ]; then
    python3 "$root/bench/gen_dumps.py" "$data/dumps200000" 200000 11
    survey_huge=yes
fi

namespace=(unshare --mount --propagation private)
[ "$(id -u)" -eq 0 ] || namespace=(unshare --map-root-user --mount --propagation private)

# awk is a link through /etc/alternatives, which the tmpfs below hides.
awk_bin=$(readlink -f "$(command -v awk)")
"${namespace[@]}" bash -s "$build" "$data" "$runs_big" "${sizes[*]}" "${dup_sizes[*]}" "$awk_bin" \
    "${survey_sizes[*]}" "$survey_huge" <<'SCRIPT'
set -euo pipefail
build=$1 data=$2 runs_big=$3 sizes=$4 dup_sizes=$5 awk_bin=$6 survey_sizes=$7 survey_huge=$8
awk() { "$awk_bin" "$@"; }
# The loader's configuration is all that both sides need from the real /etc;
# its cache is rebuilt with the parser library's directory added.
mkdir "$data/etc"
cp -r /etc/ld.so.conf /etc/ld.so.conf.d "$data/etc/"
mount -t tmpfs tmpfs /etc
cp -r "$data/etc/." /etc/
echo "$build/quarnparser" > /etc/ld.so.conf.d/zz-morvane-bench.conf
ldconfig
mkdir -p /etc/streamprofile-service /etc/dynamic/param

tool=$build/morvane
floor=$build/bench/glib_floor
# A measurement that fails prints nothing, so that its row says FAILED.
measure_bin=$build/bench/measure
measure=measure_or_nothing
measure_or_nothing() { "$measure_bin" "$@" || true; }
out=/etc/streamprofile-service/streamprofiles.conf
runs_for() { if [ "$1" -ge 1000000 ]; then echo 3; elif [ "$1" -ge 100000 ]; then echo "$runs_big"; else echo 21; fi; }

printf '%-50s %10s %10s %-5s %8s %11s %8s %8s %8s %10s %6s\n' "A / B" "A" "B" unit "time A/B" "time target" \
    "RSS A" "RSS B" "RSS A/B" "RSS target" result
# row LABEL UNIT TIME_TARGET RSS_TARGET MEASURE_OUTPUT: UNIT is that of the A
# and B times; targets are upper bounds on the ratio, or "-" for none. RSS
# is peak RSS in MB.
row() {
    local label=$1 unit=$2 time_target=$3 rss_target=$4
    if [ -z "$5" ]; then
        # measure failed: said on stderr; the row says so, and the rest run.
        printf '%-50s %s\n' "$label" "FAILED: the measurement did not run"
        echo "$label" >> "$data/failed"
        return 0
    fi
    set -- $5
    local a=$1 rss_a=$3 b=$4 rss_b=$6 time=$7 rss=$9 result=ok
    [ "$time_target" != - ] || [ "$rss_target" != - ] || result=-
    if [ "$time_target" != - ] && awk "BEGIN { exit !($time > $time_target) }"; then result=MISS; fi
    if [ "$rss_target" != - ] && awk "BEGIN { exit !($rss > $rss_target) }"; then result=MISS; fi
    [ "$result" = - ] || echo "$label" >> "$data/judged"
    [ "$result" != MISS ] || echo "$label" >> "$data/missed"
    printf '%-50s %10.1f %10.1f %-5s %7.3fx %11s %5.1f MB %5.1f MB %7.3fx %10s %6s\n' "$label" "$a" "$b" "$unit" \
        "$time" "$time_target" "$(awk "BEGIN { print $rss_a / 1024 }")" "$(awk "BEGIN { print $rss_b / 1024 }")" \
        "$rss" "$rss_target" "$result"
}
for n in $sizes; do
    r=$("$measure" "$(runs_for "$n")" "$tool $data/n$n" "$floor $data/n$n/entries.bin $out")
    row "morvane / GLib floor, $n profiles" ms 1.25 1.05 "$r"
done
# With duplicates against the same size without, each input made just
# before its row and removed after it.
for n in $dup_sizes; do
    for placement in spread tail first; do
        for share in 0.001 0.01 0.1 0.5 0.9; do
            "$build/bench/bench_gen" "$data/d" "$n" 7 "$share" 0.1 "$placement"
            r=$("$measure" "$(runs_for "$n")" "$tool $data/d" "$tool $data/n$n")
            rm -rf "$data/d"
            # Duplicates spread through the file or repeating the first name
            # cost the pass a rebuild per group; that design was kept with a
            # bound of 1.7 for them. Repeats at the end stay within 1.15.
            if [ "$placement" = tail ]; then target=1.15; else target=1.7; fi
            row "morvane: $(awk "BEGIN { print $share * 100 }")% duplicates ($placement) / none, $n" ms "$target" "$target" "$r"
        done
    done
done
for n in $sizes; do
    # Per byte: the two files hold the same entries in different sizes, so
    # the times here are per MB of file, and their ratio is the row's.
    prior=$data/n$n/etc/dynamic/streamprofile.conf keyfile=$data/n$n/keyfile.conf
    a_mb=$(awk "BEGIN { print $(stat -c %s "$prior") / 1048576 }")
    b_mb=$(awk "BEGIN { print $(stat -c %s "$keyfile") / 1048576 }")
    r=$("$measure" "$(runs_for "$n")" "$build/bench/parse_peer quarnparser $prior" \
        "$build/bench/parse_peer glib $keyfile")
    per_mb=
    if [ -n "$r" ]; then
        set -- $r
        per_mb="$(awk "BEGIN { print $1 / $a_mb }") 0 $3 $(awk "BEGIN { print $4 / $b_mb }") 0 $6"
        per_mb="$per_mb $(awk "BEGIN { print ($1 / $a_mb) / ($4 / $b_mb) }") 0 $9"
    fi
    row "quarnparser load / GLib load, per MB, $n" ms/MB 0.5 - "$per_mb"
done
# At 50 profiles a run is mostly process start-up, and what morvane must do
# besides GLib's share weighs: its parser library loaded (the device's own
# shared library) and the prior file read through it, the output and its
# directory synced, the vostel files removed, its messages. The duty floor
# does that plainly; the tool's target is 1.05 times the GLib floor with
# those duties, as measured side by side here.
r=$("$measure" 301 "$build/bench/duty_floor $data/small $out" "$floor $data/small/entries.bin $out")
row "duty floor / GLib floor, 50 profiles" ms - - "$r"
duty_target=-
if [ -n "$r" ]; then
    set -- $r
    duty_target=$(awk "BEGIN { printf \"%.3f\", 1.05 * $7 }")
fi
r=$("$measure" 301 "$tool $data/small" "$floor $data/small/entries.bin $out")
row "morvane / GLib floor, 50 profiles" ms "$duty_target" - "$r"
# Where a run of 50 profiles spends its time: GLib's own share against a
# GLib-linked program that does nothing (no target: process start-up).
r=$("$measure" 301 "$floor $data/small/entries.bin $out" "$build/bench/startup_floor")
row "GLib floor, 50 profiles / start-up floor" ms - - "$r"

# The survey. measure takes one command of words, so each side is a script.
cores=$(nproc)
set -- $survey_sizes
small=$1 large=$2
echo "$build/morvane-survey --jobs $cores --from $data/dumps$large/dumps.list --jsonl /dev/null" > "$data/survey_all"
echo "$build/morvane-survey --jobs 1 --from $data/dumps$large/dumps.list --jsonl /dev/null" > "$data/survey_one"
echo "$build/morvane-survey --jobs $cores --from $data/dumps$small/dumps.list --jsonl /dev/null" > "$data/survey_small"
# A preview exits 1 for a dump that does not load, as some of the generated
# ones do; xargs then exits 123. The baseline times the work whatever each
# dump's status, and fails only for anything else.
echo "xargs -P $cores -n 1 $build/morvane-preview --json < $data/dumps$large/trees.list > /dev/null; s=\$?; [ \$s -eq 0 ] || [ \$s -eq 123 ]" > "$data/xargs_preview"
# Throughput: the survey on every core against a preview process per
# unpacked dump on every core; the target is 10 times the throughput.
r=$("$measure" 3 "/bin/bash $data/survey_all" "/bin/bash $data/xargs_preview")
row "survey, $cores jobs / xargs -P $cores preview, $large dumps" ms 0.1 - "$r"
# The survey against its floor (bench/survey_floor.cpp: each dump opened
# with libarchive, every member read, the prior text loaded into a GKeyFile
# and written back), one job: at most 1.5 times, in CPU time as the median
# of the pairs' ratios, in wall time, and in instructions a dump as
# callgrind counts them, which the machine's other work does not move: the
# difference between two lengths of the small fleet, so that start-up
# counts for neither. The survey runs itself again for glibc's allocator
# (G_SLICE) unless G_SLICE is set, and valgrind would see only the first.
survey_one_job="$build/morvane-survey --jobs 1 --from $data/dumps$large/dumps.list --jsonl /dev/null"
survey_floor="$build/bench/survey_floor $data/dumps$large/dumps.list"
r=$("$measure" --cpu "$runs_big" "$survey_one_job" "$survey_floor")
row "survey, 1 job / survey floor, $large dumps, CPU" ms 1.5 - "$r"
r=$("$measure" "$runs_big" "$survey_one_job" "$survey_floor")
row "survey, 1 job / survey floor, $large dumps, wall" ms 1.5 - "$r"
instructions() {
    G_SLICE=always-malloc valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 > /dev/null |
        sed -n 's/^==[0-9]*== Collected : *//p'
}
if [ "$small" -ge 2000 ]; then counted=(100 400); else counted=(50 200); fi
for n in "${counted[@]}"; do head -n "$n" "$data/dumps$small/dumps.list" > "$data/counted$n.list"; done
per_dump() {
    local fewer more
    fewer=$(instructions "$@" "$data/counted${counted[0]}.list")
    more=$(instructions "$@" "$data/counted${counted[1]}.list")
    [ -n "$fewer" ] && [ -n "$more" ] && awk "BEGIN { print ($more - $fewer) / (${counted[1]} - ${counted[0]}) / 1000 }"
}
r=
if command -v valgrind > /dev/null; then
    survey_ir=$(per_dump "$build/morvane-survey" --jobs 1 --jsonl /dev/null --from) || survey_ir=
    floor_ir=$(per_dump "$build/bench/survey_floor") || floor_ir=
    [ -z "$survey_ir" ] || [ -z "$floor_ir" ] ||
        r="$survey_ir 0 0 $floor_ir 0 0 $(awk "BEGIN { print $survey_ir / $floor_ir }") 0 0"
fi
row "survey / survey floor, instructions a dump" kIr 1.5 - "$r"
# Reading lines back, as --merge and --baseline do: the survey's reader
# (simdjson) against the json-glib one it replaced (bench/line_read_bench.cpp),
# over the lines of the large fleet's two shards read again and again, a
# million reads in all (ten a dump in a quick run).
for k in 0 1; do
    "$build/morvane-survey" --jobs "$cores" --shard "$k/2" --from "$data/dumps$large/dumps.list" \
        --jsonl "$data/shard$k.jsonl" > /dev/null || true
done
cat "$data/shard0.jsonl" "$data/shard1.jsonl" > "$data/shards.jsonl"
if [ "$large" -ge 20000 ]; then reads=1000000 pairs=3; else reads=$((large * 10)) pairs=1; fi
r=$("$build/bench/line_read_bench" "$data/shards.jsonl" "$reads" "$pairs" 2> /dev/null || true)
row "line reader, simdjson / json-glib, $reads lines, CPU" ms 1 - "$r"
# Scaling from one job to every core: at least 0.7 of the cores' worth.
# Below 20,000 dumps every core's run is too short to measure that: at
# 2,000, 15 jobs take about 30 ms, much of it start-up and the last dumps'
# tail, so the row runs only on a fleet of that size.
if [ "$large" -ge 20000 ]; then
    r=$("$measure" 3 "/bin/bash $data/survey_all" "/bin/bash $data/survey_one")
    row "survey, $cores jobs / 1 job, $large dumps" ms "$(awk "BEGIN { printf \"%.3f\", 1 / (0.7 * $cores) }")" - "$r"
else
    printf '%-50s %s\n' "survey, $cores jobs / 1 job" "not measured: $large dumps, under the 20000 it needs"
fi
# Memory grows little with the number of dumps.
r=$("$measure" 3 "/bin/bash $data/survey_all" "/bin/bash $data/survey_small")
row "survey, $large dumps / $small dumps" ms - 1.5 "$r"
# Memory bounded by the work, not by what an archive holds: each hostile
# archive against a plain dump, one job each; and a slow dump given first,
# whose finished successors wait in a bounded window, against the same
# small dumps alone.
# tops.tar.gz reads the first two of its 8 MiB members before it knows that
# no single folder holds the dump, so its bound is the plain run and two
# members: about 2.9 times.
plain=$data/hostile/readme.tar.gz
for bomb in deep:1.5 tops:2.9 junk:1.5; do
    r=$("$measure" 3 "$build/morvane-survey --jobs 1 $data/hostile/${bomb%:*}.tar.gz" "$build/morvane-survey --jobs 1 $plain")
    row "survey peak RSS, ${bomb%:*}.tar.gz / a plain dump" ms - "${bomb#*:}" "$r"
done
# Each archive made to meet a budget (tests/budget_dumps.py) against a
# plain dump: read or refused in at most 1 s, and in at most twice the
# plain dump's peak RSS plus the largest member read (--max-member-size's
# 64 MiB); the targets are those bounds over the plain dump's figures.
for bomb in links.tar.gz deep-link.tar.gz million.tar.xz zeros.tar.zst; do
    r=$("$measure" 3 "$build/morvane-survey --jobs 1 $data/budget/$bomb" "$build/morvane-survey --jobs 1 $plain")
    time_target=- rss_target=-
    if [ -n "$r" ]; then
        set -- $r
        time_target=$(awk "BEGIN { printf \"%.1f\", 1000 / $4 }")
        rss_target=$(awk "BEGIN { printf \"%.2f\", (2 * $6 + 65536) / $6 }")
    fi
    row "survey, $bomb (a budget's) / a plain dump" ms "$time_target" "$rss_target" "$r"
done
# A dump's peak RSS against its floor: the same prior file read from the
# same archive, loaded into a GKeyFile and written back (survey_floor),
# which every preview of it must do and which alone takes some eleven times
# the file. The survey keeps the parser's copy and its findings besides;
# --max-member-size is what bounds both.
prior_kb=$(( $(stat -c %s "$data/slow.conf") / 1024 ))
echo "$data/big.tar.gz" > "$data/big.list"
for form in big big.tar.gz; do
    r=$("$measure" 3 "$build/morvane-survey --jobs 1 --jsonl /dev/null $data/$form" "$build/bench/survey_floor $data/big.list")
    # 1.3 times the floor, and 4 MB of the survey's own beside it.
    rss_target=-
    if [ -n "$r" ]; then
        set -- $r
        rss_target=$(awk "BEGIN { printf \"%.2f\", (1.3 * $6 + 4096) / $6 }")
    fi
    row "survey peak RSS, $form ($prior_kb KB prior) / its GKeyFile floor" ms - "$rss_target" "$r"
done
r=$("$measure" 3 "$build/morvane-survey --jobs 8 --jsonl /dev/null --from $data/slow-first.list" \
    "$build/morvane-survey --jobs 8 --jsonl /dev/null --from $data/dumps$small/dumps.list")
row "survey, a slow dump first / without it, $small dumps, 8 jobs" ms - - "$r"
# Threads against processes: N jobs in one survey against N one-job shard
# processes run at once on the same dumps, at least 0.9 of their
# throughput. Five rounds each.
for n in 2 4 8 $cores; do
    echo "$build/morvane-survey --jobs $n --from $data/dumps$large/dumps.list --jsonl /dev/null" > "$data/jobs$n"
    {
        echo "for k in \$(seq 0 $((n - 1))); do"
        echo "    $build/morvane-survey --jobs 1 --shard \$k/$n --from $data/dumps$large/dumps.list --jsonl /dev/null &"
        echo "done; wait"
    } > "$data/shards$n"
    r=$("$measure" 5 "/bin/bash $data/jobs$n" "/bin/bash $data/shards$n")
    row "survey, $n jobs / $n shard processes, $large dumps" ms 1.111 - "$r"
done
if [ -n "$survey_huge" ]; then
    echo "$build/morvane-survey --jobs $cores --from $data/dumps200000/dumps.list --jsonl /dev/null" > "$data/survey_200k"
    r=$("$measure" 5 "/bin/bash $data/survey_200k" "/bin/bash $data/survey_all")
    row "survey, 200000 dumps / $large dumps, $cores jobs" ms - 1.1 "$r"
    echo "$build/morvane-survey --jobs $cores --from $data/bare.list --jsonl /dev/null" > "$data/survey_1m"
    r=$("$measure" 1 "/bin/bash $data/survey_1m" "/bin/bash $data/survey_all")
    row "survey, 1000000 bare files / $large dumps, $cores jobs" ms - - "$r"
fi
SCRIPT

# The survey as 8 one-job tasks of a Slurm job array and their merge, on a
# one-node cluster started on this machine, against one survey of 8 jobs
# writing the same outputs: the scheduler's cost from submission to the
# merge's end. No target. The jobs take the parser library's directory from
# the submitter's environment, as sbatch passes it on.
slurm_label="survey, 8 Slurm tasks + merge / --jobs 8, ${survey_sizes[1]} dumps"
if r=$(LD_LIBRARY_PATH="$build/quarnparser" "$root/bench/slurm_bench.sh" "$root" "$build" "$data" "$data/dumps${survey_sizes[1]}/dumps.list" 8 "$runs_big") &&
    [ -n "$r" ]; then
    set -- $r
    printf '%-50s %10.1f %10.1f %-5s %7.3fx %11s %5.1f MB %5.1f MB %7.3fx %10s %6s\n' "$slurm_label" "$1" "$4" ms "$7" - \
        "$(awk "BEGIN { print $3 / 1024 }")" "$(awk "BEGIN { print $6 / 1024 }")" "$9" - -
else
    printf '%-50s %s\n' "$slurm_label" "FAILED: the measurement did not run"
    echo "$slurm_label" >> "$data/failed"
fi

# The survey's page, in headless Chromium: bytes a dump, load and search.
echo
page_failed=
if command -v chromium > /dev/null && /usr/bin/python3 -c 'import websocket' 2> /dev/null; then
    LD_LIBRARY_PATH="$build/quarnparser" /usr/bin/python3 "$root/bench/page_bench.py" "$build/morvane-survey" \
        "$data/bare.list" "${page_sizes[@]}" | tee "$data/page" || page_failed=yes
    grep ' ok$' "$data/page" >> "$data/judged" || true
    grep ' MISS$' "$data/page" >> "$data/missed" || true
else
    echo "survey page: FAILED: no chromium with python3-websocket"
    page_failed=yes
fi

echo
LD_LIBRARY_PATH="$build/quarnparser" "$build/bench/micro_bench" --benchmark_min_time=0.2

count() { if [ -f "$1" ]; then wc -l < "$1"; else echo 0; fi; }
missed=$(count "$data/missed") judged=$(count "$data/judged") failed=$(count "$data/failed")
echo
[ "$missed" -eq 0 ] || { echo "rows that MISS:"; sed 's/^/  /' "$data/missed"; }
[ -z "${page_failed:-}" ] || failed="$failed and the page"
echo "bench: $missed of $judged rows with a target MISS; $failed rows FAILED"
[ "$failed" = 0 ] || exit 1
[ "$missed" -eq 0 ] || [ -z "$strict" ] || exit 1
