#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# survey_identity_test.sh SURVEY
#
# A run known by its dumps and a loss known by what is lost: a merge refuses
# an empty input, shards of two fleets of the same names and a stale shard,
# naming the dump, and takes shards run over copies made with their times
# kept; a baseline is one whole run; new-loss counts a loss moved to another
# profile, a larger cut and another key refused, and the change says which;
# a dump that fails --fail-on=loss has severity loss; --fail-on=gone.
set -eu
survey=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "survey_identity_test: $*" >&2; exit 1; }
cd "$work"

# check WANT ARGS...: the exit status; stdout in out, stderr in err.
check() {
    want=$1
    shift
    got=0
    "$survey" "$@" > out 2> err || got=$?
    [ "$got" -eq "$want" ] || fail "$* exited $got, not $want: $(cat err)"
}
# says FILE TEXT: FILE holds TEXT.
says() { grep -qF -- "$2" "$1" || fail "$1 does not say '$2': $(cat "$1")"; }

# profile GROUP NAME [LINE...]: a profile of the prior file.
profile() {
    printf '[StreamProfile.%s]\nName = %s\n' "$1" "$2"
    shift 2
    for line in "$@"; do printf '%s\n' "$line"; done
}
# dump DIR NAME: a directory dump NAME in DIR with stdin as its prior file.
dump() {
    mkdir -p "$1/$2/etc/dynamic"
    cat > "$1/$2/etc/dynamic/streamprofile.conf"
}
long=$(printf 'Entrance camera, north side, overview for the night shift operators')
d12=$(printf '%0140d' 0 | cut -c1-140)
d4872=$(printf '%05000d' 0)

# A fleet of five, at a fixed time so that a copy with its times kept is
# the same fleet.
mkdir a
for n in 1 2 3 4 5; do profile S0 Day "Parameters = fps=$n" | dump a "d$n"; done
touch -d '2026-12-01 10:00:00' a/d*/etc/dynamic/streamprofile.conf
names="d1 d2 d3 d4 d5"

# An empty input: no run has no line.
: > empty.jsonl
check 1 --merge --fail-on=loss empty.jsonl
says err "empty.jsonl holds no line"

# Fleets A and B of the same names, B's d2 does not load: B's shard 0/2
# with A's shard 1/2 is refused, and d2 named.
cp -a a b
printf '[StreamProfile.S0]\nName = "never closed\n' > b/d2/etc/dynamic/streamprofile.conf
# shellcheck disable=SC2086
(cd a && "$survey" --shard 1/2 --jsonl ../a1.jsonl $names > /dev/null)
# shellcheck disable=SC2086
(cd b && "$survey" --shard 0/2 --jsonl ../b0.jsonl $names > /dev/null)
check 1 --merge --fail-on=loss b0.jsonl a1.jsonl
says err "of runs over other dumps: 'd2': a1.jsonl (shard 1/2) saw 49 bytes, modified 2026-12-01 10:00:00 UTC, b0.jsonl (shard 0/2) 40 bytes"
says err "survey every shard again over the same dumps"

# A stale shard: 1/3 surveyed, then its d5 drops a profile, then 0/3 and
# 2/3.
cp -a a s
# shellcheck disable=SC2086
(cd s && "$survey" --shard 1/3 --jsonl ../s1.jsonl $names > /dev/null)
{ profile S0 Day; profile S1 Day; } > s/d5/etc/dynamic/streamprofile.conf
# shellcheck disable=SC2086
(cd s && for k in 0 2; do "$survey" --shard "$k/3" --jsonl "../s$k.jsonl" $names > /dev/null; done)
check 1 --merge --fail-on=loss s0.jsonl s1.jsonl s2.jsonl
says err "of runs over other dumps: 'd5':"

# The same dumps copied elsewhere with their times kept (cp -a, and
# rsync -t where there is one): the shards still merge, and the merge is
# the whole run.
# shellcheck disable=SC2086
(cd a && "$survey" --jsonl ../whole.jsonl $names > /dev/null && "$survey" --shard 0/2 --jsonl ../a0.jsonl $names > /dev/null)
mkdir -p elsewhere && cp -a a elsewhere/a
# shellcheck disable=SC2086
(cd elsewhere/a && "$survey" --shard 1/2 --jsonl ../../c1.jsonl $names > /dev/null)
check 0 --merge --jsonl merged.jsonl a0.jsonl c1.jsonl
cmp -s merged.jsonl whole.jsonl || fail "a merge over a copy is not the whole run"
if command -v rsync > /dev/null; then
    rsync -rt a/ synced/
    # shellcheck disable=SC2086
    (cd synced && "$survey" --shard 1/2 --jsonl ../r1.jsonl $names > /dev/null)
    check 0 --merge a0.jsonl r1.jsonl
fi
# A copy whose times were not kept is other dumps.
cp -a a fresh && touch -d '2026-12-02 10:00:00' fresh/d2/etc/dynamic/streamprofile.conf
# shellcheck disable=SC2086
(cd fresh && "$survey" --shard 1/2 --jsonl ../f1.jsonl $names > /dev/null)
check 1 --merge a0.jsonl f1.jsonl
says err "'d2': f1.jsonl (shard 1/2) saw 49 bytes, modified 2026-12-02 10:00:00 UTC, a0.jsonl (shard 0/2) 49 bytes, modified 2026-12-01 10:00:00 UTC"

# A baseline is one whole run: a shard is a usage error that says so, two
# runs given as one (the last copy of a device would hide its new loss)
# and an empty file are refused.
check 2 --baseline a0.jsonl --fail-on=new-loss a/d1
says err "a0.jsonl is shard 0/2 of a run, not a whole run: a baseline is a whole run or a whole merge"
says err "Try '$survey --help'"
(cd b && "$survey" --jsonl ../b.jsonl $names > /dev/null)
cat b.jsonl whole.jsonl > two.jsonl
# shellcheck disable=SC2086
(cd b && check 1 --baseline ../two.jsonl --fail-on=new-loss $names)
says b/err "two.jsonl:6: a line of another run"
check 1 --baseline empty.jsonl a/d1
says err "empty.jsonl holds no line"
# A run in one shard is a whole run.
# shellcheck disable=SC2086
(cd a && "$survey" --shard 0/1 --jsonl ../one.jsonl $names > /dev/null && check 0 --baseline ../one.jsonl --fail-on=changed $names)
# A baseline of a survey before lines said their run is still taken.
jq -c 'del(.survey)' whole.jsonl > older.jsonl
# shellcheck disable=SC2086
(cd a && check 0 --baseline ../older.jsonl --fail-on=changed $names)

# A loss known by what is lost: each of these is a new loss, and the
# change says which. BEFORE|NOW|WORDS
mkdir loss
i=0
while IFS='|' read -r before now words; do
    i=$((i + 1))
    eval "$before" | dump "loss/before$i" SN
    eval "$now" | dump "loss/now$i" SN
    (cd "loss/before$i" && "$survey" --jsonl ../../base$i.jsonl SN > /dev/null)
    (cd "loss/now$i" && check 3 --baseline ../../base$i.jsonl --fail-on=new-loss SN)
    says "loss/now$i/out" "new losses since the baseline: 1 dump"
    says "loss/now$i/out" "$words"
done <<'EOF'
{ profile S0 "$long"; profile S1 Night; }|{ profile S0 Day; profile S1 "$long"; }|field-cut 'Name' in another profile: 'StreamProfile.S1', was 'StreamProfile.S0'
{ profile S0 Day "Description = $d12"; }|{ profile S0 Day "Description = $d4872"; }|field-cut 'Description' in 'StreamProfile.S0' cuts 4872 bytes, was 12
{ profile S0 Day '"#note" = set by support'; }|{ profile S0 Day '"#memo" = set by support'; }|of another key: '#memo', was '#note'
{ profile S0 Day; profile S1 Day; }|{ profile S0 Day; profile S1 Day "Overlay = x"; }|duplicate-dropped 'Day' in 'StreamProfile.S1' drops 2 entries, was 1
EOF
# A smaller cut is a change, not a new loss.
{ profile S0 Day "Description = $(printf '%0130d' 0)"; } | dump loss/shrunk SN
(cd loss/shrunk && check 0 --baseline ../../base2.jsonl --fail-on=new-loss SN)
(cd loss/shrunk && check 3 --baseline ../../base2.jsonl --fail-on=changed SN)

# One severity: a dump that cannot be read, or whose prior file lies where
# no layout looks, fails --fail-on=loss and has severity loss in the CSV.
mkdir -p sev/SN1/var/backup sev/SN2/etc/dynamic
profile S0 Day > sev/SN1/var/backup/streamprofile.conf
profile S0 Day > sev/SN2/etc/dynamic/streamprofile.conf
tar -C sev/SN2 -czf sev/full.tar.gz etc
head -c 30 sev/full.tar.gz > sev/SN3.tar.gz
(cd sev && check 3 --fail-on=loss --csv ../sev.csv SN1 SN2 SN3.tar.gz)
says sev/out "gate --fail-on=loss: fails (2 dumps matching)"
[ "$(cut -d, -f1,5 sev.csv | tr -d '\r' | tail -n +2)" = "SN1,loss
SN2,none
SN3,loss" ] || fail "severities: $(cat sev.csv)"

# gone: a device of the baseline missing from the run.
(cd a && check 3 --baseline ../whole.jsonl --fail-on=gone d1 d2 d3 d4)
says a/out "  gone: 1 dump: 'd5'"
(cd a && check 0 --baseline ../whole.jsonl --fail-on=gone d1 d2 d3 d4 d5)
check 2 --fail-on=gone a/d1
says err "--fail-on=gone needs --baseline"

# Each dump's size and time as the lines hold them, against stat's: more
# dumps than the run packs between its marks (64), of sizes and times far
# apart, before 1970 among them, and a directory with no prior file. The
# last line of a shard holds all those to the run's end: here its only one.
mkdir files
i=0
while [ $i -lt 150 ]; do
    head -c $((i * i * 37 % 5000)) /dev/zero > files/f$i.conf
    touch -d @$(( (i % 7 - 3) * (i * i * 1000003 % 4000000000) + i )) files/f$i.conf
    echo "files/f$i.conf"
    [ $i -ne 70 ] || { mkdir files/none; echo files/none; }
    i=$((i + 1))
done > files.list
check 0 --shard 0/200 --jsonl files.jsonl --from files.list
python3 - files.list files.jsonl <<'PY' || fail "the lines do not hold each dump's size and time"
import json, os, stat, sys
names = open(sys.argv[1]).read().split("\n")[:-1]
def file_of(name):
    st = os.stat(name)
    return None if stat.S_ISDIR(st.st_mode) else [st.st_size, int(st.st_mtime)]
want = [file_of(n) for n in names]
lines = [json.loads(l) for l in open(sys.argv[2])]
assert len(lines) == 1 and lines[0]["survey"]["files"] == want
PY

echo "survey_identity_test: all checks passed"
