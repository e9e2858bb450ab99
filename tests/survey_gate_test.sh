#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# survey_gate_test.sh SURVEY SOURCE_DIR
#
# morvane-survey's gate over a fleet in the forms dumps come in (directories,
# tar of each compression, zip, cpio, bare and gzipped prior files): a dump
# that cannot be judged fails the gate on outcomes, a dump that does not
# exist is the run's error before any dump is surveyed, a list may end its
# lines in CRLF, and the README's CI gate fails where it must.
set -eu
survey=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "survey_gate_test: $*" >&2; exit 1; }
cd "$work"

# fleet DIR: one device per form and outcome; prints the list.
fleet() {
    d=$1
    mkdir -p "$d" "$d.src"
    # tree NAME LAYOUT TEXT: the prior file of NAME in LAYOUT, in $d.src.
    tree() {
        case $2 in
        root) f=$d.src/$1/etc/dynamic/streamprofile.conf ;;
        etc) f=$d.src/$1/dynamic/streamprofile.conf ;;
        elsewhere) f=$d.src/$1/var/backup/streamprofile.conf ;;
        none) f=$d.src/$1/README ;;
        esac
        mkdir -p "$(dirname "$f")"
        printf '%s' "$3" > "$f"
    }
    clean='[StreamProfile.S0]
Name = Quality
'
    dup='[StreamProfile.S0]
Name = Quality
[StreamProfile.S1]
Name = Quality
Parameters = fps=5
'
    long='[StreamProfile.S0]
Name = Entrance camera, north side, overview for the night shift operators
'
    tree SN01 root "$clean" && cp -r "$d.src/SN01" "$d/SN01"
    tree SN02 root "$dup" && bsdtar -C "$d.src/SN02" -czf "$d/SN02.tar.gz" etc
    tree SN03 etc "$long" && bsdtar -C "$d.src/SN03" --format zip -cf "$d/SN03.zip" dynamic
    printf '%s' "$clean" > "$d/SN04.conf"
    printf '%s' "$dup" | gzip -n > "$d/SN05.conf.gz"
    tree SN06 root "$(cat "$src/examples/broken.conf")" && bsdtar -C "$d.src/SN06" -cJf "$d/SN06.tar.xz" etc
    tree SN07 root "$dup" && bsdtar -C "$d.src/SN07" -czf "$d.src/SN07.tar.gz" etc &&
        head -c 40 "$d.src/SN07.tar.gz" > "$d/SN07.tar.gz"
    tree SN08 elsewhere "$clean" && bsdtar -C "$d.src/SN08" -czf "$d/SN08.tar.gz" var
    tree SN09 none "no prior file here" && bsdtar -C "$d.src/SN09" --format newc -cf "$d/SN09.cpio" README
    bsdtar -C "$src/examples/dumps/camera-0231-etc" --zstd -cf "$d/SN10.tar.zst" dynamic
    mkdir -p "$d/SN11/etc/dynamic" && ln -s streamprofile.conf "$d/SN11/etc/dynamic/streamprofile.conf"
    cp "$src/examples/dumps/camera-0342.tar.gz" "$d/SN12.tar.gz"
    tree SN13 root "$clean" && bsdtar -C "$d.src/SN13" -cjf "$d/SN13.tar.bz2" etc
    (cd "$d" && ls -d SN*)
}
fleet fleet > list
cd fleet

# check WANT ARGS...: the survey's exit status, its stderr kept in $work/err.
check() {
    want=$1
    shift
    got=0
    "$survey" "$@" > "$work/out" 2> "$work/err" || got=$?
    [ "$got" -eq "$want" ] || fail "$* exited $got, not $want: $(cat "$work/err")"
}
"$survey" --jsonl "$work/all.jsonl" --from "$work/list" > /dev/null || fail "the fleet's survey failed"
jq -r '"\(.key) \(.status) \(.layout) \([.findings[].kind] | join(","))"' "$work/all.jsonl" > "$work/states"
cat > "$work/expected" <<'EOF'
SN01 migrates root 
SN02 migrates root duplicate-dropped
SN03 migrates etc field-cut
SN04 migrates file 
SN05 migrates file duplicate-dropped
SN06 does-not-load root 
SN07 prior-error none 
SN08 nothing-to-migrate none unknown-layout
SN09 nothing-to-migrate none 
SN10 migrates etc entry-refused,duplicate-dropped
SN11 nothing-to-migrate root link-loop
SN12 migrates root value-replaced
SN13 migrates root 
EOF
diff "$work/expected" "$work/states" || fail "the fleet is not what the gate tests need"

# A dump that cannot be judged (SN07 cannot be read, SN08 holds its prior
# file where no layout looks) matches every loss and warning word; one that
# does not load (SN06) matches loss alone, as its loss is known: every
# profile.
while read -r want list dumps; do
    # shellcheck disable=SC2086
    check "$want" --fail-on="$list" $dumps
done <<'EOF'
3 loss SN07.tar.gz
3 warning SN07.tar.gz
3 duplicate-dropped SN07.tar.gz
3 field-cut,value-replaced SN07.tar.gz
3 not-utf8 SN07.tar.gz
0 info SN07.tar.gz
0 link SN07.tar.gz
0 does-not-load SN07.tar.gz
3 loss SN08.tar.gz
3 entry-refused SN08.tar.gz
0 info SN08.tar.gz
3 loss SN06.tar.xz
0 duplicate-dropped SN06.tar.xz
0 warning SN06.tar.xz
0 loss SN01 SN04.conf SN09.cpio SN13.tar.bz2
3 loss SN01 SN04.conf SN09.cpio SN13.tar.bz2 SN07.tar.gz
0 loss,warning SN01 SN04.conf SN13.tar.bz2
3 warning SN11
0 loss SN11
EOF

# A name that does not exist, as an operand or on a list, by a missing
# file or a path through a file, is the run's error before any dump is
# surveyed: exit 1, the first three named, and how many.
while IFS='|' read -r args message; do
    # shellcheck disable=SC2086
    check 1 --jsonl "$work/none.jsonl" $args
    [ "$(cat "$work/err")" = "$survey: $message" ] || fail "$args: said $(cat "$work/err")"
    [ ! -e "$work/none.jsonl" ] && [ ! -s "$work/out" ] || fail "$args: dumps were surveyed"
done <<'EOF'
--fail-on=loss /no/such/dump.tar.gz|1 dump does not exist: '/no/such/dump.tar.gz'
SN01 SN04.conf/etc SN13.tar.bz2|1 dump does not exist: 'SN04.conf/etc'
SN01 gone-1 SN02.tar.gz gone-2 gone-3 gone-4 gone-5|5 dumps do not exist: 'gone-1' 'gone-2' 'gone-3' and 2 more
--shard 0/2 SN01 gone-1|1 dump does not exist: 'gone-1'
EOF
printf 'SN01\nnot-here\n' > "$work/missing.list"
check 1 --from "$work/missing.list"
[ "$(cat "$work/err")" = "$survey: 1 dump does not exist: 'not-here'" ] || fail "a list's missing dump: $(cat "$work/err")"

# A list with CRLF line ends is the same list.
sed 's/$/\r/' "$work/list" > "$work/crlf.list"
check 0 --jsonl "$work/crlf.jsonl" --from "$work/crlf.list"
"$survey" --from "$work/list" > "$work/lf.txt"
cmp -s "$work/lf.txt" "$work/out" && cmp -s "$work/all.jsonl" "$work/crlf.jsonl" ||
    fail "a list with CRLF line ends gives another run: $(head -1 "$work/out")"

# The README's CI gate, as written: it passes a fleet that loses nothing,
# and fails on a list with a missing dump and on a dump that cannot be read.
awk '/<!-- CI gate/ { marked = 1; next }
     marked && /^```/ { if (inside) exit; inside = 1; next }
     inside { print }' "$src/README.md" > "$work/ci-gate"
[ "$(wc -l < "$work/ci-gate")" -eq 1 ] || fail "cannot find the CI gate in README.md: $(cat "$work/ci-gate")"
ci_gate() {
    printf '%s\n' "$@" > dumps.list
    got=0
    PATH=$(dirname "$survey"):$PATH sh "$work/ci-gate" > "$work/out" 2> "$work/err" || got=$?
    rm -f dumps.list this-release.jsonl
    echo $got
}
[ "$(ci_gate SN01 SN04.conf SN13.tar.bz2)" -eq 0 ] || fail "the CI gate fails a fleet that loses nothing: $(cat "$work/err")"
[ "$(ci_gate SN01 SN04.conf SN99.tar.gz SN13.tar.bz2)" -eq 1 ] || fail "the CI gate passes a list with a missing dump"
grep -q "1 dump does not exist: 'SN99.tar.gz'" "$work/err" || fail "the CI gate's missing dump: $(cat "$work/err")"
[ "$(ci_gate SN01 SN07.tar.gz SN04.conf)" -eq 3 ] || fail "the CI gate passes a dump that cannot be read"
[ "$(ci_gate SN01 SN08.tar.gz)" -eq 3 ] || fail "the CI gate passes a dump in an unknown layout"

echo "survey_gate_test: all checks passed"
