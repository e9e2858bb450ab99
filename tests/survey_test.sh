#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# survey_test.sh SURVEY PREVIEW SOURCE_DIR
#
# morvane-survey over the fixture dumps (survey_fixtures.sh): each dump's
# status and layout; every line valid against the report's schema; each
# line equal to morvane-preview --json on the same tree unpacked, apart from
# prior, file, dump and layout; --jobs 1 against --jobs 8; shards merged
# against the whole; the baseline cases; the exit statuses; and a traced run
# that writes nothing but the outputs it was asked for.
set -eu
survey_bin=$1 preview=$2 src=$3
# The fixtures hold one tree in many forms (root.tar, root.tar.gz, ...),
# which the default key would take for one device: they are known by path.
survey() { "$survey_bin" --key=path "$@"; }
validate="/usr/bin/python3 $src/tests/validate_report.py"
schema=$src/share/report.schema.json
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "survey_test: $*" >&2; exit 1; }
# whole [FILE]: lines edited into another release's, numbered as a whole run
# of them would number them.
whole() {
    jq -s -c 'length as $n | to_entries[] | .value.survey.position = .key | .value.survey.dumps = $n | .value' "$@"
}

sh "$src/tests/survey_fixtures.sh" "$work/dumps" > "$work/list"
cd "$work/dumps"
# A limit between the largest good prior file and big.tar.gz's.
limit=--max-member-size=200

survey $limit --jsonl "$work/all.jsonl" --from "$work/list" > "$work/all.txt" || fail "the survey failed"
[ "$(wc -l < "$work/all.jsonl")" -eq "$(wc -l < "$work/list")" ] || fail "not one line per dump"
# Input order, whatever the threads did.
jq -r .dump "$work/all.jsonl" | cmp -s - "$work/list" || fail "lines not in input order"

# dump, layout and status of each fixture.
jq -r '"\(.dump) \(.layout) \(.status)"' "$work/all.jsonl" > "$work/states"
cat > "$work/expected" <<'EOF'
root.tar root migrates
root.tar.gz root migrates
root.tar.xz root migrates
root.tar.zst root migrates
root.tar.bz2 root migrates
root.zip root migrates
root.cpio root migrates
dot-root.tar.gz root migrates
etc.tar.gz etc migrates
dyn.tar.gz etc-dynamic migrates
top-folder.tar.gz root migrates
linked.tar.gz root migrates
loop.tar.gz root nothing-to-migrate
broken.tar.gz root does-not-load
big.tar.gz root prior-error
root-dir root migrates
etc-dir etc migrates
top-dir root migrates
bare.conf file migrates
truncated.tar.gz none prior-error
corrupt.zip none prior-error
unknown.tar.gz none prior-error
evil.tar.gz root migrates
EOF
diff "$work/expected" "$work/states" || fail "unexpected states"
# line_of DUMP: that dump's line. (jq -e over many inputs judges by the last.)
line_of() { jq -c --arg d "$1" 'select(.dump == $d)' "$work/all.jsonl"; }
line_of loop.tar.gz | jq -e '.findings[0].kind == "link-loop"' >/dev/null || fail "the loop was not reported"
line_of linked.tar.gz | jq -e '.findings[0] | .kind == "link" and .target == "/data/dynamic"' >/dev/null ||
    fail "the link inside the archive was not followed"
line_of big.tar.gz | jq -e '.error.message | test("over --max-member-size")' >/dev/null ||
    fail "the member over the limit was not refused"
line_of unknown.tar.gz | jq -e '.error.message | test("not an archive")' >/dev/null ||
    fail "the unknown format was not named"
faults=$($validate --lines "$schema" "$work/all.jsonl") || fail "lines against the schema: $faults"

# The differential: each dump in the root layout, or a bare prior file,
# against the preview on the same tree unpacked.
compared=0
while IFS= read -r dump; do
    layout=$(line_of "$dump" | jq -r .layout)
    case $layout in root | file) ;; *) continue ;; esac
    if [ -d "$dump" ] || [ "$layout" = file ]; then
        tree=$dump
    else
        tree=$work/unpacked/$dump
        mkdir -p "$tree"
        bsdtar -C "$tree" -xf "$dump" 2>/dev/null || true
        # One top-level folder: the preview wants the root itself.
        [ "$dump" != top-folder.tar.gz ] || tree=$tree/dump-7
    fi
    [ "$dump" != top-dir ] || tree=$dump/dump-7
    "$preview" --json "$tree" > "$work/p.json" 2>/dev/null || true
    # The preview has no size limit: a dump it refuses is compared for its
    # status only.
    jq -S 'del(.prior, .file, .dump, .key, .layout, .survey)' "$work/p.json" > "$work/p.norm" 2>/dev/null || true
    line_of "$dump" | jq -S 'del(.prior, .file, .dump, .key, .layout, .survey)' > "$work/s.norm"
    if [ "$dump" = big.tar.gz ]; then
        [ "$(jq -r .status "$work/p.norm")" = migrates ] || fail "big: the preview should migrate"
    else
        cmp -s "$work/p.norm" "$work/s.norm" || {
            diff "$work/p.norm" "$work/s.norm" >&2 || true
            fail "$dump: the survey's line differs from the preview's report"
        }
    fi
    compared=$((compared + 1))
done < "$work/list"
echo "survey_test: the differential compared $compared dumps with the preview, 0 differences"
[ $compared -ge 15 ] || fail "too few dumps compared"

# Two --json summaries equal but for "run", the facts of each run (its date,
# its inputs), which each must have.
same_but_run() {
    python3 - "$1" "$2" <<'PY'
import json, sys
a, b = (json.load(open(f, encoding="utf-8")) for f in sys.argv[1:])
assert "date" in a.pop("run") and "date" in b.pop("run"), "no run facts"
sys.exit(0 if a == b else 1)
PY
}

# The same bytes with one thread or eight.
survey $limit --jobs 1 --jsonl "$work/j1.jsonl" --from "$work/list" > "$work/j1.txt"
survey $limit --jobs 8 --jsonl "$work/j8.jsonl" --from "$work/list" > "$work/j8.txt"
cmp "$work/j1.jsonl" "$work/j8.jsonl" || fail "--jobs 1 and --jobs 8 wrote different lines"
cmp "$work/j1.txt" "$work/j8.txt" || fail "--jobs 1 and --jobs 8 printed different summaries"
# And over more dumps than the run keeps results of at once (64), so that
# its window is filled and passed many times over, with failing dumps
# among them: each fixture under 24 names, after a dump that takes long
# (100 MB of zeros to decompress), which the rest overtake to the window's
# end.
mkdir "$work/many"
head -c 100000000 /dev/zero | gzip -1 > "$work/many/slow.tar.gz"
echo "$work/many/slow.tar.gz" > "$work/many.list"
for copy in $(seq 1 24); do
    while IFS= read -r dump; do
        mkdir -p "$work/many/$copy/$(dirname "$dump")"
        cp -R "$dump" "$work/many/$copy/$dump"
        echo "$work/many/$copy/$dump"
    done < "$work/list"
done >> "$work/many.list"
survey $limit --jobs 1 --jsonl "$work/m1.jsonl" --from "$work/many.list" > "$work/m1.txt"
[ "$(wc -l < "$work/m1.jsonl")" -eq "$(wc -l < "$work/many.list")" ] || fail "not one line per dump of many"
for jobs in 3 16; do
    survey $limit --jobs $jobs --jsonl "$work/m$jobs.jsonl" --from "$work/many.list" > "$work/m$jobs.txt"
    cmp "$work/m1.jsonl" "$work/m$jobs.jsonl" || fail "--jobs 1 and --jobs $jobs wrote different lines of many"
    cmp "$work/m1.txt" "$work/m$jobs.txt" || fail "--jobs 1 and --jobs $jobs printed different summaries of many"
done

# A list that is cut short while the run reads it: the dumps before the cut
# are taken in order, and the run fails, saying so, with one job and with
# more. The cut comes after the list's check, which ends before the lines'
# pipe is opened, and before the run can read that far, since it waits on
# the pipe, which is not read until then, after a few hundred lines.
mkdir "$work/cut"
i=0
while [ $i -lt 1000 ]; do
    printf '[StreamProfile.S0]\nName = Day\n' > "$work/cut/SN$i.conf"
    echo "$work/cut/SN$i.conf"
    i=$((i + 1))
done > "$work/cut.list"
for jobs in 1 4; do
    cp "$work/cut.list" "$work/cut-now.list"
    rm -f "$work/cut.fifo"
    mkfifo "$work/cut.fifo"
    status=0
    survey --jobs $jobs --jsonl "$work/cut.fifo" --from "$work/cut-now.list" > /dev/null 2> "$work/cut.err" &
    exec 3< "$work/cut.fifo"
    head -n 500 "$work/cut.list" > "$work/cut-half"
    # At once: a file emptied and written again would end at any point.
    truncate -s "$(wc -c < "$work/cut-half")" "$work/cut-now.list"
    cat <&3 > "$work/cut.jsonl"
    exec 3<&-
    wait $! || status=$?
    [ $status -eq 1 ] || fail "a list cut short, $jobs jobs: exit $status, not 1"
    grep -q "cannot read $work/cut-now.list: it changed while the survey ran" "$work/cut.err" ||
        fail "a list cut short, $jobs jobs: $(cat "$work/cut.err")"
    jq -r .dump "$work/cut.jsonl" | cmp -s - "$work/cut-half" ||
        fail "a list cut short, $jobs jobs: not the lines of the dumps before the cut, in order"
done

# A list that can be read only once (stdin, a pipe) gives the same run, and
# so do its dumps given as operands and the rest listed.
survey $limit --jobs 8 --jsonl "$work/stdin.jsonl" --from - < "$work/list" > "$work/stdin.txt"
mkfifo "$work/list.fifo"
cat "$work/list" > "$work/list.fifo" &
survey $limit --jobs 8 --jsonl "$work/fifo.jsonl" --from "$work/list.fifo" > "$work/fifo.txt"
wait
tail -n +4 "$work/list" > "$work/rest"
# shellcheck disable=SC2046
survey $limit --jobs 8 --jsonl "$work/mixed.jsonl" --from "$work/rest" $(head -3 "$work/list") > "$work/mixed.txt"
for way in stdin fifo mixed; do
    cmp -s "$work/j1.jsonl" "$work/$way.jsonl" && cmp -s "$work/j1.txt" "$work/$way.txt" ||
        fail "a list read from $way gives another run"
done

# Three shards, merged, against the whole: the same summary, text and JSON.
for k in 0 1 2; do survey $limit --shard "$k/3" --jsonl "$work/shard$k.jsonl" --from "$work/list" > /dev/null; done
[ "$(cat "$work"/shard*.jsonl | wc -l)" -eq "$(wc -l < "$work/list")" ] || fail "the shards do not add up"
survey --merge "$work/shard0.jsonl" "$work/shard1.jsonl" "$work/shard2.jsonl" > "$work/merged.txt"
cmp "$work/all.txt" "$work/merged.txt" || fail "the merged summary differs from the whole's"
survey $limit --json --from "$work/list" > "$work/all.json"
survey --json --merge "$work/shard2.jsonl" "$work/shard0.jsonl" "$work/shard1.jsonl" > "$work/merged.json"
same_but_run "$work/all.json" "$work/merged.json" || fail "the merged JSON summary differs from the whole's"
grep -q '^dumps: 23 (migrates 17, nothing-to-migrate 1, does-not-load 1, prior-error 4)$' "$work/all.txt" ||
    fail "summary: $(head -1 "$work/all.txt")"
grep -A1 -x '  duplicate-dropped, loss: 12 dumps (52.2%), 12 findings' "$work/all.txt" |
    grep -qx "    'Quality': 12 dumps ('dot-root.tar.gz', 'etc-dir', 'etc.tar.gz', ...)" ||
    fail "common findings: $(cat "$work/all.txt")"

# The verdict first, then only the kinds some dump has; the totals of what
# is lost; and the CSV, a row a dump in input order, as the lines say.
[ "$(head -1 "$work/all.txt")" = "23 dumps: 12 lose data, 1 does not load, 4 cannot be read" ] ||
    fail "the verdict: $(head -1 "$work/all.txt")"
status=0
survey $limit --fail-on=does-not-load --csv "$work/all.csv" --from "$work/list" > "$work/gated.txt" || status=$?
[ $status -eq 3 ] || fail "the gate on does-not-load exited $status, not 3"
[ "$(head -1 "$work/gated.txt")" = "23 dumps: 12 lose data, 1 does not load, 4 cannot be read; gate --fail-on=does-not-load fails (1 dump matching)" ] ||
    fail "the gate's verdict: $(head -1 "$work/gated.txt")"
grep -q '^lose data: .* and 2 more$' "$work/all.txt" || fail "the dumps that lose data are not named: $(cat "$work/all.txt")"
! grep -q '^  value-replaced' "$work/all.txt" || fail "a kind no dump has is listed"
jq -e '.by_kind["value-replaced"] == 0 and .totals == {"profiles_dropped": 12, "values_replaced": 0,
    "fields_cut": 0, "entries_refused": 0, "dumps_with_loss": 12, "dumps_not_loading": 1, "dumps_unreadable": 4}' \
    "$work/all.json" > /dev/null || fail "--json totals: $(jq -c '.totals, .by_kind' "$work/all.json")"
jq -r '[.dump, .status, (([.findings[] | select(.severity == "loss")] | length) | tostring)] | join(",")' \
    "$work/all.jsonl" > "$work/from-lines.csv"
tail -n +2 "$work/all.csv" | tr -d '\r' | cut -d, -f2,3,6 > "$work/from-csv.csv"
cmp -s "$work/from-lines.csv" "$work/from-csv.csv" ||
    fail "the CSV is not the lines: $(diff "$work/from-lines.csv" "$work/from-csv.csv")"

# Baselines: nothing changed; one output changed; a dump added and one gone.
status=0
survey --merge "$work/all.jsonl" --baseline "$work/all.jsonl" --fail-on=changed > "$work/b0.txt" || status=$?
[ $status -eq 0 ] || fail "an unchanged run fails --fail-on=changed ($status)"
grep -q '^changed since the baseline: 0 dumps$' "$work/b0.txt" || fail "unchanged: $(tail -3 "$work/b0.txt")"
# A fresh run against its own lines: what the survey derives from a report
# and from its line must agree.
status=0
survey $limit --from "$work/list" --baseline "$work/all.jsonl" --fail-on=changed --html "$work/fresh.html" \
    > "$work/bf.txt" || status=$?
[ $status -eq 0 ] || fail "a fresh run differs from its own lines ($status): $(tail -5 "$work/bf.txt")"
survey --merge "$work/all.jsonl" --baseline "$work/all.jsonl" --fail-on=changed --html "$work/merged.html" > /dev/null
# All but the run's own facts.
grep -v 'data-run' "$work/fresh.html" > "$work/fresh.body"
grep -v 'data-run' "$work/merged.html" > "$work/merged.body"
cmp -s "$work/fresh.body" "$work/merged.body" || fail "the page of a fresh run differs from that of its lines"
jq -c 'if .dump == "root.tar" then .output = "[X]\nName=changed\n" else . end' "$work/all.jsonl" > "$work/edited.jsonl"
status=0
survey --merge "$work/all.jsonl" --baseline "$work/edited.jsonl" --fail-on=changed > "$work/b1.txt" || status=$?
[ $status -eq 3 ] || fail "a changed output does not fail --fail-on=changed ($status)"
grep -q "^  output changed: 1 dump ('root.tar')\$" "$work/b1.txt" || fail "one output: $(tail -3 "$work/b1.txt")"
# The earlier release's run, whole as its run wrote it: one device fewer,
# one more.
{ grep -v '"dump":"bare.conf"' "$work/all.jsonl"; sed -n 1p "$work/all.jsonl" | jq -c '.dump = "retired.tar.gz"'; } |
    whole > "$work/fewer.jsonl"
survey --merge "$work/all.jsonl" --baseline "$work/fewer.jsonl" > "$work/b2.txt"
grep -q "^  added (migrates, none): 1 dump ('bare.conf')\$" "$work/b2.txt" || fail "added: $(tail -4 "$work/b2.txt")"
grep -q "^  gone (was migrates, loss): 1 dump ('retired.tar.gz')\$" "$work/b2.txt" || fail "gone: $(tail -4 "$work/b2.txt")"

# Exit statuses: a finding that matches, none that does, usage, no dump, an
# output that cannot be written.
check_status() {
    want=$1
    shift
    got=0
    ${check_with:-survey} "$@" > /dev/null 2> "$work/err" || got=$?
    [ "$got" -eq "$want" ] || fail "$* exited $got, not $want: $(cat "$work/err")"
}
check_status 3 $limit --fail-on=loss --from "$work/list"
check_status 3 $limit --fail-on=link-loop loop.tar.gz
# No judged dump has these; the four that cannot be read may.
grep -vx -e truncated.tar.gz -e corrupt.zip -e unknown.tar.gz -e big.tar.gz "$work/list" > "$work/judged"
check_status 0 $limit --fail-on=not-utf8,empty-output --from "$work/judged"
check_status 3 $limit --fail-on=not-utf8,empty-output --from "$work/list"
check_status 2 --fail-on=dupes root.tar
check_status 2 --shard 3/3 root.tar
check_status 2 --no-such-option
check_status 2
check_status 1 --jsonl /nonexistent/dir/out.jsonl root.tar

# Each line says which shard made it; a merge that lacks one, or has one
# twice, is refused and says which.
[ "$(jq -r .shard "$work/shard1.jsonl" | sort -u)" = 1/3 ] || fail "shard lines: $(jq -r .shard "$work/shard1.jsonl" | sort -u)"
check_status 1 --merge "$work/shard0.jsonl" "$work/shard2.jsonl"
grep -q 'the merge lacks shard 1/3' "$work/err" || fail "a missing shard: $(cat "$work/err")"
jq -c '.dump += "-again"' "$work/shard0.jsonl" > "$work/shard0-again.jsonl"
check_status 1 --merge "$work/shard0.jsonl" "$work/shard0-again.jsonl" "$work/shard1.jsonl" "$work/shard2.jsonl"
grep -q "shard 0/3 is both in" "$work/err" || fail "a repeated shard: $(cat "$work/err")"

# N has a bound (4096), as digits alone: a count past it, one that
# overflows, a sign or a space is a usage error. A run cut into the most
# shards merges to the whole, where only the first 23 shards hold a dump and
# a shard beyond the run holds none; a line that claims such a shard is
# refused, not given a slot.
while IFS= read -r shard; do
    check_status 2 --shard "$shard" root.tar
    grep -q ": --shard takes K/N with 0 <= K < N <= 4096$" "$work/err" || fail "--shard '$shard': $(cat "$work/err")"
done <<'EOF'
0/4097
0/4294967296
4294967296/4294967297
0/99999999999999999999
0/18446744073709551617
+0/2
-0/2
 0/2
0/ 2
0/2 
0x0/2
0/0
1/1
EOF
rm -f "$work"/most*.jsonl
for k in $(seq 0 22) 4095; do
    survey $limit --shard "$k/4096" --jsonl "$work/most$k.jsonl" --from "$work/list" > /dev/null
done
[ ! -s "$work/most4095.jsonl" ] || fail "shard 4095/4096 of 23 dumps holds a line"
# A shard that surveyed no dump is left out: no input of a merge is empty.
check_status 1 --merge "$work"/most*.jsonl
grep -q "most4095.jsonl holds no line: no run is empty; leave out a shard that surveyed no dump" "$work/err" ||
    fail "an empty shard merged: $(cat "$work/err")"
rm "$work/most4095.jsonl"
survey --json --merge "$work"/most*.jsonl > "$work/most.json"
same_but_run "$work/all.json" "$work/most.json" || fail "a run in 4096 shards merges to another summary"
jq -c '.shard = "30/4096"' "$work/most7.jsonl" > "$work/beyond.jsonl"
check_status 1 --merge "$work/beyond.jsonl"
grep -q "beyond.jsonl:1: a line of shard 30/4096, which holds no dump of a run of 23 dumps" "$work/err" ||
    fail "a line of a shard beyond the run: $(cat "$work/err")"
# A line made elsewhere that claims more shards than a run can have is no
# survey line.
for shard in 0/4097 0/4294967296 0/99999999999999999999 " 0/2"; do
    jq -c --arg s "$shard" '.shard = $s' "$work/most7.jsonl" > "$work/beyond.jsonl"
    check_status 1 --merge "$work/beyond.jsonl"
    grep -q "beyond.jsonl:1: not a survey line: member 'shard': not K/N" "$work/err" ||
        fail "a line of shard '$shard': $(cat "$work/err")"
done

# The gate on each outcome: the statuses by name, a dump that does not load
# as a loss, one that cannot be read as any loss or warning; and usage
# errors for what it cannot judge.
while read -r want list dumps; do
    # shellcheck disable=SC2086
    check_status "$want" $limit --fail-on="$list" $dumps
done <<'EOF'
3 loss broken.tar.gz
3 does-not-load broken.tar.gz
0 does-not-load root.tar truncated.tar.gz
3 warning truncated.tar.gz
3 prior-error truncated.tar.gz
3 loss,warning,info broken.tar.gz truncated.tar.gz
3 nothing-to-migrate loop.tar.gz
0 nothing-to-migrate root.tar
0 duplicate-dropped broken.tar.gz
3 duplicate-dropped truncated.tar.gz
3 loss truncated.tar.gz
0 info broken.tar.gz truncated.tar.gz
EOF
check_status 2 --fail-on= root.tar
check_status 2 --fail-on=loss, root.tar
check_status 2 --fail-on=changed root.tar
check_status 2 --fail-on=new-loss root.tar
check_status 2 --jobs 0 root.tar
check_status 2 --jobs 1025 root.tar
check_status 0 --jobs 1024 root.tar
survey $limit broken.tar.gz truncated.tar.gz big.tar.gz > "$work/failing.txt"
grep -A1 -x "do not load:" "$work/failing.txt" | grep -qx "  'broken.tar.gz': line 2, column 8: unterminated quoted value" ||
    fail "the summary does not name what does not load, and why: $(cat "$work/failing.txt")"
sed -n '/^cannot be read:$/,$p' "$work/failing.txt" > "$work/unreadable.txt"
printf '%s\n' "cannot be read:" "  'big.tar.gz': the prior file is 227 bytes, over --max-member-size (200)" \
    "  'truncated.tar.gz': truncated gzip input" | cmp -s - "$work/unreadable.txt" ||
    fail "the summary does not name what cannot be read, and why: $(cat "$work/failing.txt")"

# Outputs never destroy inputs: an output that is an input, by its name, by
# another spelling or by a hard link, is a usage error that touches nothing;
# so is the same input twice. A failed run leaves an earlier output as it
# was.
cp "$work/all.jsonl" "$work/run.jsonl"
ln "$work/run.jsonl" "$work/run-link.jsonl"
for args in "--jsonl $work/run.jsonl --baseline $work/run.jsonl root.tar" \
    "--jsonl $work/../$(basename "$work")/run.jsonl --baseline $work/run.jsonl root.tar" \
    "--jsonl $work/run-link.jsonl --baseline $work/run.jsonl root.tar" \
    "--merge --jsonl $work/run.jsonl $work/run.jsonl" \
    "--html $work/run.jsonl --merge $work/run-link.jsonl" \
    "--jsonl $work/new.jsonl --html $work/new.jsonl root.tar" \
    "--merge $work/run.jsonl $work/run-link.jsonl" \
    "root.tar ./root.tar"; do
    # shellcheck disable=SC2086
    check_status 2 $args
    cmp -s "$work/run.jsonl" "$work/all.jsonl" || fail "$args changed its input"
done
[ ! -e "$work/new.jsonl" ] || fail "a usage error wrote an output"
check_status 1 --jsonl "$work/run.jsonl" --baseline /nonexistent/old.jsonl root.tar
cmp -s "$work/run.jsonl" "$work/all.jsonl" || fail "a failed run replaced the earlier output"
ls "$work" | grep -q '\.new-' && fail "a failed run left its temporary output"
# An output that is no regular file (a pipe here, /dev/null in the
# benchmarks) is written as it is, never replaced by a rename.
mkfifo "$work/pipe"
cat "$work/pipe" > "$work/piped.jsonl" &
check_status 0 --jsonl "$work/pipe" root.tar
wait
[ -p "$work/pipe" ] || fail "the survey replaced a pipe given as its output"
[ -s "$work/piped.jsonl" ] || fail "nothing came through the pipe"
check_status 3 --jsonl "$work/gated.jsonl" --fail-on=loss broken.tar.gz
[ -s "$work/gated.jsonl" ] || fail "a run whose gate failed wrote no lines"

# new-loss against changed: one device gains a loss, another has one fixed.
# (Each line's summary agrees with its findings, or it is no survey line.)
jq -c 'if .dump == "root.tar" then .findings = [] | .summary["duplicate-dropped"] = 0 else . end' "$work/all.jsonl" > "$work/gained.jsonl"
jq -c 'if .dump == "bare.conf" then .findings += [{"kind":"duplicate-dropped","severity":"loss","group":"X","key":null,"name":"gone","kept_by":"Y","dropped":[["Name","gone"]],"differs":[]}] | .summary["duplicate-dropped"] += 1 else . end' \
    "$work/all.jsonl" > "$work/fixed.jsonl"
check_status 3 --merge "$work/all.jsonl" --baseline "$work/gained.jsonl" --fail-on=new-loss
check_status 0 --merge "$work/all.jsonl" --baseline "$work/fixed.jsonl" --fail-on=new-loss
check_status 3 --merge "$work/all.jsonl" --baseline "$work/fixed.jsonl" --fail-on=changed
status=0
survey --merge "$work/all.jsonl" --baseline "$work/gained.jsonl" --fail-on=new-loss > "$work/newloss.txt" || status=$?
[ $status -eq 3 ] || fail "new-loss exited $status, not 3"
grep -qx 'new losses since the baseline: 1 dump' "$work/newloss.txt" || fail "new-loss: $(tail -3 "$work/newloss.txt")"
grep -q '^gate --fail-on=new-loss: fails' "$work/newloss.txt" || fail "no gate line: $(tail -3 "$work/newloss.txt")"

# Hostile archives, read as extraction would leave them and in memory
# bounded by the work: a name 20,000 directories deep (past the budget of
# path depth and length), 24 members of 8 MiB
# at layout places below 24 top folders and below one junk folder, a prior
# file that is a hard link, and names that come twice (the last copy wins,
# through a link too).
python3 "$src/tests/hostile_dumps.py" "$work/hostile"
# Each dump's peak RSS stays under a bound that the earlier reading (every
# prefix of a deep name kept whole, every member of that name read: 213 to
# 400 MB) broke by far. Not under AddressSanitizer, whose shadow and
# quarantine are most of its memory; nor as address space, which mimalloc
# reserves freely.
if ldd "$survey_bin" | grep -q libasan; then rss_bound=0; else rss_bound=65536; fi
# peak_rss_kb COMMAND...: runs COMMAND, its stderr to stderr, and prints its
# peak RSS in KB; fails as COMMAND fails.
peak_rss_kb() {
    python3 -c 'import resource, subprocess, sys
done = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
sys.exit(done.returncode)' "$@"
}
while read -r dump status name; do
    peak=$(peak_rss_kb "$survey_bin" --jobs 2 --jsonl "$work/hostile.jsonl" "$work/hostile/$dump" 2> "$work/err") ||
        fail "$dump: the survey failed: $(cat "$work/err")"
    [ "$rss_bound" -eq 0 ] || [ "$peak" -le "$rss_bound" ] || fail "$dump: a peak RSS of $peak KB, over $rss_bound KB"
    jq -e --arg s "$status" '.status == $s' "$work/hostile.jsonl" >/dev/null ||
        fail "$dump: $(jq -c '[.status, .error]' "$work/hostile.jsonl"), not $status"
    [ "$name" = - ] || jq -e --arg n "$name" '.output == "[S0]\nName=\($n)\n"' "$work/hostile.jsonl" >/dev/null ||
        fail "$dump: the output is $(jq -c .output "$work/hostile.jsonl")"
done <<'EOF'
deep.tar.gz prior-error -
tops.tar.gz nothing-to-migrate -
junk.tar.gz nothing-to-migrate -
hardlink.tar.gz migrates linked
twice.tar.gz migrates last
twice-linked.tar.gz migrates last
macos.zip migrates macos
readme.tar.gz migrates readme
ds-store migrates dsstore
two-devices.tar.gz nothing-to-migrate -
elsewhere.tar.gz nothing-to-migrate -
EOF
# What a dump in an unknown layout found, as a warning the gate takes.
for dump in two-devices.tar.gz elsewhere.tar.gz; do
    "$survey_bin" --jsonl "$work/unknown.jsonl" "$work/hostile/$dump" > /dev/null
    jq -e '.findings | length == 1 and .[0].kind == "unknown-layout" and .[0].severity == "warning"' \
        "$work/unknown.jsonl" > /dev/null || fail "$dump: $(jq -c .findings "$work/unknown.jsonl")"
    faults=$($validate --lines "$schema" "$work/unknown.jsonl") || fail "$dump against the schema: $faults"
    check_status 3 --fail-on=warning "$work/hostile/$dump"
done
"$survey_bin" --jsonl "$work/unknown.jsonl" "$work/hostile/two-devices.tar.gz" > /dev/null
jq -e '.findings[0] | .reason == "the prior files of more than one device" and
    .found == ["SN1/etc/dynamic/streamprofile.conf", "SN2/etc/dynamic/streamprofile.conf"]' "$work/unknown.jsonl" > /dev/null ||
    fail "two devices: $(jq -c .findings "$work/unknown.jsonl")"
# A folder of dumps given as one is a usage error that says what to give.
check_status 2 "$work/hostile"
grep -q "is a folder of dumps, not one: give them as '$work/hostile/\*'" "$work/err" || fail "a folder of dumps: $(cat "$work/err")"

# Names of any bytes: not UTF-8, a control byte, markup, a newline that
# would forge a summary line. Each dump, a bare prior file that does not
# load (so that the summary names it), goes through the whole survey: the
# baseline compared with itself, shards merged, --json strict, the page
# escaped, the text without a forged line.
mkdir "$work/names"
python3 - "$work/names" "$src/examples/broken.conf" <<'EOF'
import os, shutil, sys
for name in [b"cam\xe9ra.conf", b"ctl\x01\x1b[31m.conf", b"<img src=x onerror=alert(1)>.conf",
             b"new\ndumps: 999 (forged).conf", b'comma, "quoted".conf']:
    shutil.copy(sys.argv[2], os.path.join(sys.argv[1].encode(), name))
EOF
(
    cd "$work/names"
    survey --jsonl "$work/names.jsonl" --csv "$work/names.csv" --html "$work/names.html" ./* > "$work/names.txt"
    for k in 0 1; do survey --shard "$k/2" --jsonl "$work/names$k.jsonl" ./* > /dev/null; done
    survey --json ./* > "$work/names.json"
)
check_status 0 --merge "$work/names.jsonl" --baseline "$work/names.jsonl" --fail-on=changed
survey --merge "$work/names.jsonl" --baseline "$work/names.jsonl" > "$work/names-self.txt"
grep -qx 'changed since the baseline: 0 dumps' "$work/names-self.txt" || fail "names against themselves: $(cat "$work/names-self.txt")"
survey --json --merge "$work/names0.jsonl" "$work/names1.jsonl" > "$work/names-merged.json"
same_but_run "$work/names.json" "$work/names-merged.json" || fail "the shards of odd names merge to another summary"
python3 -c 'import json, sys; [json.loads(open(f, encoding="utf-8").read()) for f in sys.argv[1:]]' \
    "$work/names.json" "$work/names-merged.json" || fail "--json is not strict JSON for odd names"
! grep -q '<img' "$work/names.html" || fail "markup from a name reached the page"
# The CSV reads back, by RFC 4180, to every name: UTF-8 ones as they are,
# the others in the lines' hex form.
python3 - "$work/names.csv" <<'PY' || fail "the CSV of odd names: $(cat -v "$work/names.csv")"
import csv, sys
raw = open(sys.argv[1], "rb").read()
assert raw.startswith(b"key,dump,status,layout,severity,losses,warnings,kinds,error\r\n"), raw[:80]
assert b'"./comma, ""quoted"".conf"' in raw, raw
rows = list(csv.DictReader(open(sys.argv[1], newline="", encoding="utf-8")))
dumps = [r["dump"] for r in rows]
assert len(dumps) == 5, dumps
assert './new\ndumps: 999 (forged).conf' in dumps, dumps
assert '{"hex":"2e2f63616de9' + '72612e636f6e66"}' in dumps, dumps
assert all(r["status"] == "does-not-load" and r["severity"] == "loss" for r in rows), rows
PY
! grep -q '^dumps: 999' "$work/names.txt" || fail "a name forged a summary line"
! grep -q "$(printf '\033')" "$work/names.txt" || fail "an escape byte reached the terminal"
[ "$(grep -c '^dumps: ' "$work/names.txt")" -eq 1 ] || fail "the summary has other lines: $(cat "$work/names.txt")"

# Lines from elsewhere are checked, member by member: each bad one is an
# error naming its file and line, never a crash.
good=$(sed -n 1p "$work/all.jsonl")
while IFS='|' read -r what filter; do
    { printf '%s\n' "$good"; printf '%s\n' "$good" | jq -c "$filter"; } > "$work/bad.jsonl"
    for mode in merge baseline; do
        if [ $mode = merge ]; then set -- --merge "$work/bad.jsonl"; else set -- --merge "$work/all.jsonl" --baseline "$work/bad.jsonl"; fi
        got=0
        survey "$@" > /dev/null 2> "$work/err" || got=$?
        [ $got -eq 1 ] || fail "$what ($mode): exited $got: $(cat "$work/err")"
        grep -q "bad.jsonl:2: not a survey line: " "$work/err" || fail "$what ($mode): said $(cat "$work/err")"
        ! grep -qi 'critical\|terminate' "$work/err" || fail "$what ($mode): $(cat "$work/err")"
    done
done <<'EOF'
bad hex|.output = {"hex": "zz"}
odd hex|.output = {"hex": "abc"}
no summary|del(.summary)
summary not an object|.summary = 3
no status|del(.status)
unknown status|.status = "<img src=x onerror=alert(1)>"
unknown kind|.findings = [{"kind": "<b>x</b>"}]
findings not an array|.findings = {}
dump not a text|.dump = 7
error not an object|.error = "x"
EOF
printf 'not json\n' > "$work/bad.jsonl"
check_status 1 --merge "$work/bad.jsonl"

# Each line is checked against itself too, and the reason said: a line
# whose members disagree was not made by this tool, and one that json-glib
# would read otherwise than its text says (a member twice, a NUL in a text,
# a number no double holds exactly) is refused before it is read.
printf '%s\n' "$good" | jq -e '.status == "migrates" and ([.findings[].kind] == ["duplicate-dropped"])' > /dev/null ||
    fail "the first line is not the one the table needs: $good"
while IFS='|' read -r how edit why; do
    case $how in
    jq) printf '%s\n' "$good" | jq -c "$edit" ;;
    sed) printf '%s\n' "$good" | sed "$edit" ;;
    esac > "$work/line2"
    printf '%s\n' "$good" | cmp -s - "$work/line2" && fail "$edit changed nothing"
    { printf '%s\n' "$good"; cat "$work/line2"; } > "$work/bad.jsonl"
    for mode in merge baseline; do
        if [ $mode = merge ]; then set -- --merge "$work/bad.jsonl"; else set -- --merge "$work/all.jsonl" --baseline "$work/bad.jsonl"; fi
        got=0
        survey "$@" --html "$work/bad.html" > /dev/null 2> "$work/err" || got=$?
        [ $got -eq 1 ] && [ "$(cat "$work/err")" = "$survey_bin: $work/bad.jsonl:2: not a survey line: $why" ] ||
            fail "$edit ($mode): exited $got: $(cat "$work/err")"
    done
done <<'EOF'
jq|.findings = []|member 'summary': 'duplicate-dropped' is 1 where the findings hold 0
jq|.summary["field-cut"] = 2|member 'summary': 'field-cut' is 2 where the findings hold 0
jq|del(.summary.link)|member 'summary': no count of link findings
jq|del(.summary.groups)|member 'summary': no count of groups
jq|.summary.profiles_written = 1.5|member 'summary': no count of profiles written
jq|.summary.profiles_written = -1|member 'summary': no count of profiles written
jq|.format_version = 99|member 'format_version': not 2, the format this build writes
jq|del(.format_version)|no member 'format_version'
jq|.tool.name = "other-tool"|member 'tool': not morvane's
jq|.tool = "morvane"|member 'tool': not morvane's
jq|.error = {"message": "x", "line": null, "column": null}|member 'error': status migrates with an error
jq|.output = null|member 'output': status migrates without an output
jq|.status = "does-not-load"|member 'error': status does-not-load without an error
jq|.status = "prior-error"|member 'error': status prior-error without an error
jq|.status = "nothing-to-migrate"|member 'output': status nothing-to-migrate with an output
jq|.dump = "a\u0000b"|a NUL in a text
jq|.findings[0].name = "Quality\u0000 and more"|a NUL in a text
jq|.survey.position = 23|member 'survey': not a run, a position and a count of dumps
jq|.survey.extra = 1|member 'survey': not a run, a position and a count of dumps
sed|s/"profiles_written":[0-9]*/"profiles_written":9223372036854775807/|a number out of range: 9223372036854775807
sed|s/"groups":[0-9]*/"groups":1e300/|a number out of range: 1e300
sed|s/,"summary":{/,"findings":[],"summary":{/|the member 'findings' twice in one object
sed|s/,"summary":{/,"find\\u0069ngs":[],"summary":{/|the member 'findings' twice in one object
sed|s/"kind":"duplicate-dropped",/"kind":"duplicate-dropped","kind":"field-cut",/|the member 'kind' twice in one object
EOF
# The largest numbers a line may hold make a page like any other.
jq -c 'select(.dump == "root.tar" or .dump == "bare.conf") | .survey.dumps = 2 |
    .survey.position = (if .dump == "root.tar" then 0 else 1 end) |
    .summary.profiles_written = (if .dump == "root.tar" then 0 else 9007199254740991 end)' "$work/all.jsonl" > "$work/big.jsonl"
check_status 0 --merge "$work/big.jsonl" --html "$work/big.html"
grep -q '>0–900719925474099<' "$work/big.html" || fail "the page of the largest counts: $(grep -o 'bins.*' "$work/big.html" | head -c 300)"

# A baseline keyed by device: the last component of DUMP without trailing
# slashes and without a known suffix, whatever the path or spelling.
mkdir -p "$work/fleet"
cp -r root-dir "$work/fleet/SN1"
cp root.tar.gz "$work/fleet/SN2.tar.gz"
cp bare.conf "$work/fleet/SN3.conf"
gzip -c bare.conf > "$work/fleet/SN4.conf.gz"
(cd "$work/fleet" && "$survey_bin" --jsonl "$work/inside.jsonl" SN1 SN2.tar.gz SN3.conf SN4.conf.gz > /dev/null) ||
    fail "the survey of the fleet failed"
jq -r '"\(.dump) \(.key)"' "$work/inside.jsonl" > "$work/keys"
printf 'SN1 SN1\nSN2.tar.gz SN2\nSN3.conf SN3\nSN4.conf.gz SN4\n' | cmp -s - "$work/keys" || fail "keys: $(cat "$work/keys")"
# A gzipped bare prior file reads as the bare file.
[ "$(jq -c 'select(.key == "SN4") | [.status, .output]' "$work/inside.jsonl")" = \
    "$(jq -c 'select(.key == "SN3") | [.status, .output]' "$work/inside.jsonl")" ] || fail "SN4.conf.gz is not read as SN3.conf"
"$survey_bin" --fail-on=changed --baseline "$work/inside.jsonl" "$work/fleet/SN1/" "$work/fleet/SN2.tar.gz" \
    "$work/fleet/SN3.conf" "$work/fleet/SN4.conf.gz" > "$work/keyed.txt" 2> "$work/keyed.err" ||
    fail "the same devices by other paths changed: $(cat "$work/keyed.txt" "$work/keyed.err")"
grep -qx 'changed since the baseline: 0 dumps' "$work/keyed.txt" || fail "keyed: $(cat "$work/keyed.txt")"
[ ! -s "$work/keyed.err" ] || fail "keyed: $(cat "$work/keyed.err")"
check_with=$survey_bin
mkdir "$work/fleet2"
cp root.tar.gz "$work/fleet2/SN1.tar.gz"
check_status 2 "$work/fleet/SN1" "$work/fleet2/SN1.tar.gz"
grep -q "'$work/fleet/SN1' and '$work/fleet2/SN1.tar.gz' are both the device 'SN1'" "$work/err" ||
    fail "two dumps of one device: $(cat "$work/err")"
check_status 0 --key=path "$work/fleet/SN1" "$work/fleet2/SN1.tar.gz"
check_status 2 --key=serial root.tar
# A run given twice merges to nothing; a run whose lines hold one device
# twice is a usage error, as the survey of its dumps would be.
cp "$work/inside.jsonl" "$work/keyed-copy.jsonl"
check_status 1 --merge "$work/inside.jsonl" "$work/keyed-copy.jsonl"
jq -c 'if .key == "SN2" then .dump = "elsewhere/SN1.tar.gz" else . end' "$work/inside.jsonl" > "$work/keyed-twice.jsonl"
check_status 2 --merge "$work/keyed-twice.jsonl"
grep -q "'SN1' and 'elsewhere/SN1.tar.gz' are both the device 'SN1' in the runs merged" "$work/err" ||
    fail "one device twice in a merge: $(cat "$work/err")"
check_with=
# Another fleet as the baseline: said so, with the numbers.
"$survey_bin" --baseline "$work/all.jsonl" --key=path "$work/fleet/SN3.conf" > /dev/null 2> "$work/other.err"
grep -q 'only 0 of the 1 dumps and of the 23 in' "$work/other.err" || fail "no word of a baseline that matches nothing: $(cat "$work/other.err")"
# --json's changes, complete: added, gone, and changed with before and after.
jq -c 'select(.key != "SN4") | if .key == "SN3" then .status = "does-not-load" | .output = null | .error = {"message": "line 2: no", "line": 2, "column": 1} else . end' \
    "$work/inside.jsonl" > "$work/older.part"
printf '%s\n' "$(sed -n 1p "$work/inside.jsonl" | jq -c '.dump = "SN9"')" >> "$work/older.part"
whole "$work/older.part" > "$work/older.jsonl"
"$survey_bin" --json --merge "$work/inside.jsonl" --baseline "$work/older.jsonl" > "$work/changes.json"
jq -e '.changes.added == ["SN4"] and .changes.gone == ["SN9"] and (.changes.changed | length) == 1 and
    (.changes.changed[0] | .key == "SN3" and .status_before == "does-not-load" and .status_after == "migrates"
     and .output_before == null and (.output_after | length) == 64)' "$work/changes.json" > /dev/null ||
    fail "--json changes: $(jq -c .changes "$work/changes.json")"

# The histogram's labels run forwards whatever the spread (0 and 10 profiles).
# (Two lines of a run of two, as a merge takes only a whole run.)
jq -c 'select(.dump == "root.tar") | .summary.profiles_written = 0 | .survey.position = 0 | .survey.dumps = 2' \
    "$work/all.jsonl" > "$work/spread.jsonl"
jq -c 'select(.dump == "bare.conf") | .summary.profiles_written = 10 | .survey.position = 1 | .survey.dumps = 2' \
    "$work/all.jsonl" >> "$work/spread.jsonl"
survey --merge "$work/spread.jsonl" --html "$work/spread.html" > /dev/null
grep -o '>[0-9]*–[0-9]*<' "$work/spread.html" | tr -d '<>' | sed 's/–/ /' | while read -r from to; do
    [ "$from" -le "$to" ] || fail "a histogram label runs backwards: $from–$to"
done
grep -q '>10<' "$work/spread.html" || fail "the histogram lost the dump of 10 profiles"

# --from0: the names each ended by a NUL, as find -print0 writes them, so
# that a name may hold a newline; empty names are skipped and the last may
# lack its NUL. The same names by --from and by --from0 are the same run,
# line for line.
cp root.tar.gz "$work/new
line.tar.gz"
cp root.tar.gz "$work/$(printf 'ends in CR\r')"
cp root.tar.gz "$work/$(printf 'ends in LF\nx')"
tr '\n' '\0' < "$work/list" > "$work/list0"
survey $limit --from0 "$work/list0" --jsonl "$work/all0.jsonl" > "$work/all0.txt" || fail "--from0 failed"
cmp -s "$work/all.jsonl" "$work/all0.jsonl" || fail "--from0 and --from over the same names are other runs"
cmp -s "$work/all.txt" "$work/all0.txt" || fail "--from0's summary differs from --from's"
while IFS='|' read -r list names; do
    # Each row's list is printf's format: its escapes are the bytes.
    # shellcheck disable=SC2059
    printf "$list" > "$work/odd0"
    survey --from0 "$work/odd0" --jsonl "$work/odd0.jsonl" > /dev/null || fail "--from0 '$list' failed"
    got=$(jq -r '.dump | @json' "$work/odd0.jsonl" | tr '\n' ' ')
    [ "$got" = "$names " ] || fail "--from0 '$list' read $got, not $names"
    survey --from0 - --jsonl "$work/odd0-stdin.jsonl" < "$work/odd0" > /dev/null || fail "--from0 - '$list' failed"
    cmp -s "$work/odd0.jsonl" "$work/odd0-stdin.jsonl" || fail "--from0 - reads '$list' otherwise"
done <<EOF
$work/new\nline.tar.gz\0|"$work/new\nline.tar.gz"
\0\0root.tar\0\0root.zip|"root.tar" "root.zip"
$work/ends in CR\r\0root.tar\0$work/ends in LF\nx|"$work/ends in CR\r" "root.tar" "$work/ends in LF\nx"
EOF
check_status 2 --from "$work/list" --from0 "$work/list0"
grep -q ": --from and --from0 both give a list of dumps: give one$" "$work/err" || fail "--from with --from0: $(cat "$work/err")"
check_status 2 --from0 /dev/null
grep -q ": no dump given: '/dev/null' lists none$" "$work/err" || fail "an empty --from0: $(cat "$work/err")"

# The check for a member given twice in one object is linear in the line:
# a line whose object has 8 times the members costs about 8 times the CPU
# time, measured side by side (it was quadratic: 64 times). A member given
# twice is found wherever it is, among few members or many.
python3 - "$survey_bin" "$work/shard0.jsonl" "$work" <<'PY' || fail "the check of repeated members"
import json, resource, subprocess, sys
survey, shard, work = sys.argv[1:]
line = json.loads(open(shard, encoding="utf-8").readline())

def write(members, repeat=None):
    text = json.dumps(line, separators=(",", ":"), ensure_ascii=False)
    extra = "".join(',"m%d":%d' % (i, i) for i in range(members))
    if repeat is not None:
        extra += ',"m%d":0' % repeat
    text = text.replace('"library":{', '"library":{' + extra[1:] + ",", 1)
    path = "%s/members.jsonl" % work
    open(path, "w", encoding="utf-8").write(text + "\n")
    return path

def run(path):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    p = subprocess.run([survey, "--merge", path], capture_output=True, text=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return p, (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)

for members, repeat in [(3, 0), (16, 15), (17, 0), (17, 16), (40, 39), (100000, 0), (100000, 99999)]:
    p, _ = run(write(members, repeat))
    want = "not a survey line: the member 'm%d' twice in one object" % repeat
    assert p.returncode == 1 and want in p.stderr, (members, repeat, p.returncode, p.stderr)

def cost(members):
    path = write(members)
    return min(run(path)[1] for _ in range(3))

small, large = cost(12500), cost(100000)
print("survey_test: 100000 members cost %.1f times 12500's CPU time" % (large / max(small, 0.001)))
assert large < 24 * max(small, 0.01), (small, large)
PY

# A traced run writes nothing but its outputs, and the evil member reaches
# no file outside the dump.
if command -v strace >/dev/null; then
    # LeakSanitizer cannot run under ptrace; a sanitized build is traced
    # without it.
    ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" strace -f -qq -o "$work/trace" -e trace=openat,open,creat,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,symlink,symlinkat,link,linkat \
        "$survey_bin" --key=path $limit --jobs 4 --jsonl "$work/t.jsonl" --html "$work/t.html" --from "$work/list" > /dev/null
    grep -E 'O_WRONLY|O_RDWR|O_CREAT|creat\(|rename|unlink|mkdir|symlink|link(at)?\(' "$work/trace" |
        grep -v -e "\"$work/t.jsonl\(\.new-[A-Za-z0-9]\{6\}\)\{0,1\}\"" -e "\"$work/t.html\(\.new-[A-Za-z0-9]\{6\}\)\{0,1\}\"" \
            -e 'memfd:' > "$work/writes" || true
    [ ! -s "$work/writes" ] || fail "the survey wrote elsewhere: $(head -5 "$work/writes")"
    ! grep -q 'etc/passwd' "$work/trace" || fail "the survey opened a path named by the evil member"
    echo "survey_test: a traced run wrote only its two outputs"
fi
echo "survey_test: all checks passed"
