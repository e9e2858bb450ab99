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
# lines in CRLF, and the release guide's CI gate fails where it must.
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

# The release guide's CI gate, as written: it passes a fleet that loses
# nothing, and fails on a list with a missing dump and on a dump that cannot
# be read. The README shows the same line.
awk '/<!-- CI gate/ { marked = 1; next }
     marked && /^```/ { if (inside) exit; inside = 1; next }
     inside { print }' "$src/docs/release.md" > "$work/ci-gate"
[ "$(wc -l < "$work/ci-gate")" -eq 1 ] || fail "cannot find the CI gate in docs/release.md: $(cat "$work/ci-gate")"
grep -qxF -- "$(cat "$work/ci-gate")" "$src/README.md" ||
    fail "README.md does not show the CI gate of docs/release.md: $(cat "$work/ci-gate")"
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

# The next release's fleet: a loss that is new (SN01), one that grew (SN02:
# "Quality" dropped three times, not once), a dump that migrated and now
# cannot be judged (SN03 in no layout, SN13 unreadable) or has nothing to
# migrate (SN04), a loss fixed (SN05), a device added with a loss (SN14)
# and one without (SN15), one gone (SN12); the rest as they were.
cd "$work"
cp -r fleet fleet2
cd fleet2
rm -rf SN01 SN02.tar.gz SN03.zip SN04.conf SN05.conf.gz SN12.tar.gz SN13.tar.bz2
mkdir -p SN01/etc/dynamic "$work/t2/etc/dynamic" "$work/t3/var/backup" SN04/etc
cp "$work/fleet.src/SN02/etc/dynamic/streamprofile.conf" SN01/etc/dynamic/
printf '[StreamProfile.S%s]\nName = Quality\n' 0 1 2 3 > "$work/t2/etc/dynamic/streamprofile.conf"
bsdtar -C "$work/t2" -czf SN02.tar.gz etc
cp "$work/fleet.src/SN03/dynamic/streamprofile.conf" "$work/t3/var/backup/"
bsdtar -C "$work/t3" --format zip -cf SN03.zip var
head -c 30 "$work/fleet/SN13.tar.bz2" > SN13.tar.bz2
printf '[StreamProfile.S0]\nName = Quality\n' | gzip -n > SN05.conf.gz
cp -r SN01 SN14
cp "$work/fleet/SN04.conf" SN15.conf
cd "$work"
ls -d fleet2/SN* > list2
sed 's|^|fleet/|' list > list1
"$survey" --jsonl r1.jsonl --from list1 > /dev/null
"$survey" --jsonl r2.jsonl --from list2 > /dev/null

# Each way a loss is new, and each way it is not, dump by dump.
while read -r want dump; do
    check "$want" --baseline r1.jsonl --fail-on=new-loss "fleet2/$dump"
done <<'EOF'
3 SN01
3 SN02.tar.gz
3 SN03.zip
3 SN04
3 SN13.tar.bz2
3 SN14
0 SN05.conf.gz
0 SN06.tar.xz
0 SN07.tar.gz
0 SN10.tar.zst
0 SN15.conf
EOF

# The gate's words, counted by hand from the lines: loss, new-loss, changed
# and a status; the dumps each names, and those that match any of them.
jq -n --slurpfile now r2.jsonl --slurpfile old r1.jsonl '
    def unjudged: .status == "prior-error" or any(.findings[]; .kind == "unknown-layout");
    def concern: if .kind == "duplicate-dropped" then .name elif .kind == "entry-refused" then .reason else .key end;
    def losses: [.findings[] | select(.severity == "loss") | "\(.kind) \(concern)"]
        | group_by(.) | map({(.[0]): length}) | add // {};
    def same($a; $b): $a.status == $b.status and $a.output == $b.output and $a.findings == $b.findings;
    ($old | map({(.key): .}) | add) as $o
    | ($now | map({(.key): .}) | add) as $n
    | {
        loss: [$now[] | select((losses | length > 0) or .status == "does-not-load" or unjudged) | .key],
        "new-loss": [$now[] | . as $r | $o[.key] as $b | select(
            if $b == null then (losses | length > 0) or .status == "does-not-load" or unjudged
            else (.status == "does-not-load" and $b.status != "does-not-load")
                or (.status == "nothing-to-migrate" and $b.status == "migrates")
                or (unjudged and ($b | unjudged | not) and $b.status != "does-not-load")
                or (($b | losses) as $d | any($r | losses | to_entries[]; .value > ($d[.key] // 0)))
            end) | .key],
        changed: ([$now[] | select($o[.key] == null or (same(.; $o[.key]) | not)) | .key]
            + [$old[] | select($n[.key] == null) | .key]),
        "prior-error": [$now[] | select(.status == "prior-error") | .key]
      }
    | map_values(sort)
    | . + {any: ([.[][]] | unique)}' > by-hand.json
jq -e '.loss == ["SN01","SN02","SN03","SN06","SN07","SN08","SN10","SN13","SN14"] and
    .["new-loss"] == ["SN01","SN02","SN03","SN04","SN13","SN14"] and
    .changed == ["SN01","SN02","SN03","SN04","SN05","SN12","SN13","SN14","SN15"] and
    .["prior-error"] == ["SN07","SN13"] and (.any | length) == 13' by-hand.json > /dev/null ||
    fail "the fleets are not what the gate test needs: $(jq -c . by-hand.json)"
# The gate's lines in the text, as the count by hand gives them.
gate=--fail-on=loss,new-loss,changed,prior-error
jq -r --arg gate "$gate" '"gate \($gate): fails (\(.any | length) dumps matching)",
    (del(.any) | to_entries[] | "  \(.key): \(.value | length) dumps: " + (.value | map("'\''" + . + "'\''") | join(" ")))' \
    by-hand.json > gate-lines
for way in run merge; do
    if [ $way = run ]; then set -- --from list2; else set -- --merge r2.jsonl; fi
    check 3 "$@" --baseline r1.jsonl "$gate" --json --html "$work/gate.html"
    jq -e --slurpfile hand by-hand.json '.gate as $g | $hand[0] as $h | $g.passes == false and
        $g.dumps_matching == ($h.any | length) and
        ($g.words | keys_unsorted) == ["loss", "new-loss", "changed", "prior-error"] and
        all($g.words | to_entries[]; .value.keys == $h[.key] and .value.dumps == ($h[.key] | length)) and
        .new_loss_dumps == ($h["new-loss"] | length) and .changed_dumps == ($h.changed | length)' \
        "$work/out" > /dev/null || fail "$way: --json's gate is not the count by hand: $(jq -c '.gate, .new_loss_dumps' "$work/out")"
    for word in loss new-loss changed prior-error; do
        n=$(jq --arg w $word '.[$w] | length' by-hand.json)
        grep -q "data-gate-word=\"$word\" data-count=\"$n\"" "$work/gate.html" || fail "$way: the page's count of $word"
    done
    check 3 "$@" --baseline r1.jsonl "$gate"
    head -1 "$work/out" | grep -q "; gate $gate fails (13 dumps matching)\$" || fail "$way: the verdict: $(head -1 "$work/out")"
    tail -5 "$work/out" | cmp -s gate-lines - || fail "$way: the gate's lines: $(tail -5 "$work/out" | diff gate-lines - || true)"
done

# Merges that prove they are whole. Three shards, given in every order,
# merge to the whole run: its lines, CSV, text, --json and page byte for
# byte, but for the run's own facts (--json's "run", the page's data-run).
outputs() { "$survey" "$@" --jsonl "$work/$out.jsonl" --csv "$work/$out.csv" --html "$work/$out.html" > "$work/$out.txt"; }
out=whole outputs --from list2
out=whole-json outputs --from list2 --json
for k in 0 1 2; do "$survey" --shard "$k/3" --from list2 --jsonl "s$k.jsonl" > /dev/null; done
for order in "0 1 2" "0 2 1" "1 0 2" "1 2 0" "2 0 1" "2 1 0"; do
    # shellcheck disable=SC2086
    set -- $(for k in $order; do echo "s$k.jsonl"; done)
    out=merged outputs --merge "$@"
    out=merged-json outputs --merge "$@" --json
    for f in whole.jsonl whole.csv whole.txt whole-json.jsonl whole-json.csv; do
        cmp -s "$f" "merged${f#whole}" || fail "shards $order: merged${f#whole} is not $f"
    done
    jq -e --slurpfile w whole-json.txt 'del(.run) == ($w[0] | del(.run))' merged-json.txt > /dev/null ||
        fail "shards $order: --json differs from the whole run's"
    for f in whole.html whole-json.html; do
        grep -v data-run "$f" > a.body
        grep -v data-run "merged${f#whole}" > b.body
        cmp -s a.body b.body || fail "shards $order: merged${f#whole} is not $f but for the run"
    done
done
# With a baseline and a gate, the merge judges as the whole run does.
check 3 --from list2 --baseline r1.jsonl "$gate"
mv "$work/out" whole-gate.txt
check 3 --merge s1.jsonl s2.jsonl s0.jsonl --baseline r1.jsonl "$gate"
cmp -s whole-gate.txt "$work/out" || fail "the merge's gate differs: $(diff whole-gate.txt "$work/out" || true)"
# A shard compares with no baseline of its own: its comparison would call
# every device of the other shards gone.
check 2 --shard 0/3 --from list2 --baseline r1.jsonl --fail-on=changed
[ "$(head -1 "$work/err")" = "$survey: --shard compares no baseline: merge the shards, then compare them (--merge SHARD.jsonl... --baseline r1.jsonl)" ] ||
    fail "--shard with --baseline: $(cat "$work/err")"
# What a merge refuses, with exit status 1 and the file: part of a shard,
# a shard of another run, shards with a whole run, a line given twice, a
# line out of its place, a line of an earlier survey, a missing shard.
"$survey" --shard 1/3 --from list1 --jsonl other1.jsonl > /dev/null
head -n 1 s0.jsonl > cut.jsonl
{ cat s1.jsonl; sed -n 2p s1.jsonl; } > twice-end.jsonl
{ sed -n 1p s1.jsonl; sed -n 1p s1.jsonl; tail -n +2 s1.jsonl; } > twice.jsonl
{ sed -n 2p s1.jsonl; sed -n 1p s1.jsonl; tail -n +3 s1.jsonl; } > swapped.jsonl
jq -c 'del(.survey)' s1.jsonl > earlier.jsonl
while IFS='|' read -r inputs message; do
    # shellcheck disable=SC2086
    check 1 --merge --fail-on=loss $inputs
    [ "$(cat "$work/err")" = "$survey: $message" ] || fail "--merge $inputs: said $(cat "$work/err")"
done <<'EOF'
cut.jsonl s1.jsonl s2.jsonl|cut.jsonl: shard 0/3 lacks 4 of its 5 lines: a part of it, or cut short
s0.jsonl other1.jsonl s2.jsonl|other1.jsonl is of another run than s0.jsonl: another list of dumps, other options (--key, --max-member-size) or another version
s0.jsonl whole.jsonl|whole.jsonl holds a whole run, not a shard: it merges alone, not with s0.jsonl
s0.jsonl twice-end.jsonl s2.jsonl|twice-end.jsonl:6: the line at position 4 again, after the 5 lines of shard 1/3: each line once, in the run's order
s0.jsonl twice.jsonl s2.jsonl|twice.jsonl:2: the line at position 1 again, where 4 was due: each line once, in the run's order
s0.jsonl swapped.jsonl s2.jsonl|swapped.jsonl:1: the line at position 4 where 1 was due: shard 1/3 lacks 1 line before it
s0.jsonl earlier.jsonl s2.jsonl|earlier.jsonl:1: a line without its run and position (of an earlier morvane-survey): a merge cannot tell whether it is whole; survey again
s0.jsonl s2.jsonl|the merge lacks shard 1/3 (5 lines): its summary would be a part's
EOF
# As found: half of a two-shard run, and a run merged with another.
for k in 0 1; do "$survey" --shard "$k/2" --from list2 --jsonl "h$k.jsonl" > /dev/null; done
head -n 1 h0.jsonl > half-cut.jsonl
check 1 --merge --fail-on=loss half-cut.jsonl h1.jsonl
[ "$(cat "$work/err")" = "$survey: half-cut.jsonl: shard 0/2 lacks 6 of its 7 lines: a part of it, or cut short" ] ||
    fail "a cut shard of two: $(cat "$work/err")"
check 1 --merge r1.jsonl r2.jsonl
[ "$(cat "$work/err")" = "$survey: r2.jsonl is of another run than r1.jsonl: another list of dumps, other options (--key, --max-member-size) or another version" ] ||
    fail "two runs merged: $(cat "$work/err")"
check 0 --merge whole.jsonl --jsonl "$work/alone.jsonl"
cmp -s whole.jsonl "$work/alone.jsonl" || fail "a whole run merged alone is another run"

# More than ten: the first ten by key, then how many more.
mkdir many
for i in 12 03 07 01 11 05 09 02 10 04 08 06; do cp fleet/SN10.tar.zst "many/D$i.tar.zst"; done
check 3 --fail-on=duplicate-dropped many/D*
[ "$(tail -1 "$work/out")" = "  duplicate-dropped: 12 dumps: 'D01' 'D02' 'D03' 'D04' 'D05' 'D06' 'D07' 'D08' 'D09' 'D10' and 2 more" ] ||
    fail "more than ten: $(tail -1 "$work/out")"
grep -qx "lose data: 'D01' 'D02' 'D03' 'D04' 'D05' 'D06' 'D07' 'D08' 'D09' 'D10' and 2 more" "$work/out" ||
    fail "the dumps that lose data: $(cat "$work/out")"

echo "survey_gate_test: all checks passed"
