#!/usr/bin/env bash
# bench/run.sh [--quick]: builds the benchmark programs in Release, generates
# inputs, and measures the real morvane against its floors side by side, in a
# throwaway mount namespace whose /etc is a tmpfs, as the sample run does.
# Prints one table of ratios, then the Google Benchmark cases.
#   --quick   smaller sizes and fewer runs, to try the harness out
# Nothing here is a test; no time is asserted.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=${1:-}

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
    sizes=(1000 10000); dup_size=10000; runs_big=3
else
    sizes=(1000 10000 100000 1000000); dup_size=100000; runs_big=5
fi
gen() { "$build/bench/bench_gen" "$data/$1" "$2" 7 "$3" 0.1; }
for n in "${sizes[@]}"; do gen "n$n" "$n" 0; done
gen dup "$dup_size" 0.5
gen sparse "$dup_size" 0.001
gen small 50 0

namespace=(unshare --mount --propagation private)
[ "$(id -u)" -eq 0 ] || namespace=(unshare --map-root-user --mount --propagation private)

"${namespace[@]}" bash -s "$build" "$data" "$runs_big" "${sizes[*]}" "$dup_size" <<'SCRIPT'
set -euo pipefail
build=$1 data=$2 runs_big=$3 sizes=$4 dup_size=$5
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
measure=$build/bench/measure
out=/etc/streamprofile-service/streamprofiles.conf
runs_for() { if [ "$1" -ge 1000000 ]; then echo 3; elif [ "$1" -ge 100000 ]; then echo "$runs_big"; else echo 21; fi; }

printf '%-34s %12s %12s %9s %9s %9s\n' case "tool ms" "peer ms" "time" "rss" target
row() {  # label target_time target_rss measure-output
    set -- "$1" "$2" "$3" $4
    printf '%-34s %12.1f %12.1f %8.3fx %8.3fx %9s\n' "$1" "$4" "$7" "${10}" "${12}" "$2 $3"
}
for n in $sizes; do
    r=$("$measure" "$(runs_for "$n")" "$tool $data/n$n" "$floor $data/n$n/entries.bin $out")
    row "tool / GLib floor, $n profiles" "<=1.25" "<=1.25" "$r"
done
r=$("$measure" "$(runs_for "$dup_size")" "$tool $data/dup" "$tool $data/n$dup_size")
row "50% duplicates / none, $dup_size" "<=1.3" "" "$r"
r=$("$measure" "$(runs_for "$dup_size")" "$tool $data/sparse" "$tool $data/n$dup_size")
row "0.1% duplicates / none, $dup_size" "" "" "$r"
for n in $sizes; do
    # Per byte: the two files hold the same entries in slightly different sizes.
    prior=$data/n$n/etc/dynamic/streamprofile.conf keyfile=$data/n$n/keyfile.conf
    set -- $("$measure" "$(runs_for "$n")" "$build/bench/parse_peer quarnparser $prior" \
        "$build/bench/parse_peer glib $keyfile" "$(stat -c %s "$prior")" "$(stat -c %s "$keyfile")")
    printf '%-34s %12.1f %12.1f %8.3fx %9s %9s\n' "parser / GLib load per byte, $n" "$1" "$4" "${10}" "" "<=0.5"
done
r=$("$measure" 301 "$tool $data/small" "$build/bench/startup_floor")
row "50 profiles / start-up floor" "<=1.2" "" "$r"
# What GLib's own share costs at that size, for comparison.
r=$("$measure" 301 "$floor $data/small/entries.bin $out" "$build/bench/startup_floor")
row "GLib floor, 50 / start-up floor" "" "" "$r"
r=$("$measure" 301 "$tool $data/small" "$floor $data/small/entries.bin $out")
row "tool / GLib floor, 50 profiles" "" "" "$r"
SCRIPT

echo
LD_LIBRARY_PATH="$build/quarnparser" "$build/bench/micro_bench" --benchmark_min_time=0.2
