#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# slurm_test.sh SURVEY SOURCE_DIR
#
# contrib/slurm on a one-node Slurm cluster that the test starts itself
# (tests/slurm_cluster.sh), in a private mount and network namespace, from
# one temporary directory:
#  1. docs/release.md's Slurm lines, a 4-shard run of the release fleet,
#     whose merge is the whole run's output byte for byte but for the run,
#     in a directory named by the array's job id and nowhere else;
#  2. an array task that fails: the merge never starts, and its state says
#     so;
#  3. a task requeued after a dump changed on disk: the merge refuses the
#     stale shard and names it;
#  4. the guide's baseline lines, the next release against the first run's
#     merge with --fail-on=new-loss: the gate's exit status is the merge
#     job's, when it fails and when it passes.
set -eu
test_name=slurm_test
survey=$1 src=$2
case $survey in /*) ;; *) survey=$PWD/$survey ;; esac
case $src in /*) ;; *) src=$PWD/$src ;; esac
. "$src/tests/fail_skip.sh"
. "$src/tests/slurm_cluster.sh"
PATH=$PATH:/usr/sbin:/sbin

if [ -z "${SLURM_TEST_INSIDE:-}" ]; then
    for program in sbatch scontrol slurmctld slurmd munged mungekey ip; do
        command -v "$program" > /dev/null ||
            skip "no $program: Debian's slurm-wlm, munge and iproute2 are not installed (scripts/deps.sh test installs them)"
    done
    unshare --mount --net --uts --propagation private true 2>/dev/null ||
        skip "needs root for a private mount and network namespace"
    status=0
    SLURM_TEST_INSIDE=1 slurm_namespace sh "$0" "$@" || status=$?
    exit "$status"
fi

work=$(mktemp -d)
# munged refuses a socket below a directory that not everyone may search.
chmod 0755 "$work"
trap 'slurm_stop; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP

python3 "$src/tests/release_fleet.py" "$work/fleet"
mkdir "$work/ctl" "$work/bin"
# The survey as the nodes run it, with the faults that the test asks for in
# $work/ctl: a task that fails, or one whose first attempt hangs until it is
# requeued.
cat > "$work/bin/morvane-survey" <<EOF
#!/bin/sh
k=\${SLURM_ARRAY_TASK_ID:-}
if [ -n "\$k" ] && [ -e "$work/ctl/fail-\$k" ]; then
    echo "the test fails task \$k" >&2
    exit 1
fi
if [ -n "\$k" ] && [ -e "$work/ctl/hang-\$k" ] && [ "\${SLURM_RESTART_COUNT:-0}" -eq 0 ]; then
    : > "$work/ctl/hung-\$k"
    while :; do sleep 0.1; done
fi
exec "$survey" "\$@"
EOF
chmod +x "$work/bin/morvane-survey"
PATH=$work/bin:$src/contrib/slurm:$PATH
export PATH

# The submitter's usage errors: exit status 2, the reason, and the hint.
mkdir "$work/usage"
while IFS='|' read -r args message; do
    status=0
    # shellcheck disable=SC2086
    (cd "$work/usage" && morvane-survey-slurm $args) > "$work/out" 2> "$work/err" || status=$?
    [ "$status" -eq 2 ] && [ "$(head -1 "$work/err")" = "morvane-survey-slurm: $message" ] &&
        [ "$(tail -1 "$work/err")" = "Try 'morvane-survey-slurm --help' for more information." ] ||
        fail "morvane-survey-slurm $args: exit $status, said $(cat "$work/err")"
    [ -z "$(ls "$work/usage")" ] || fail "morvane-survey-slurm $args wrote $(ls "$work/usage")"
done <<EOF
|one DIR for the run's outputs, after the options
--from $work/fleet/r1.list|one DIR for the run's outputs, after the options
--from $work/fleet/r1.list . more|one DIR for the run's outputs, after the options
.|--from LIST names the dumps
--from $work/fleet/r1.list --shards 0 .|--shards takes 1 to 4096
--from $work/fleet/r1.list --shards 1x .|--shards takes 1 to 4096
--from $work/fleet/r1.list --shards 4097 .|--shards takes 1 to 4096
--from $work/fleet/r1.list --jobs 1025 .|--jobs takes 1 to 1024
--from $work/fleet/r1.list --from $work/fleet/r2.list .|--from given twice
--from $work/fleet/r1.list --fail-on=loss --fail-on=warning .|--fail-on given twice
--from $work/fleet/r1.list --shards|--shards needs a value
--from $work/fleet/r1.list --merge .|unknown option '--merge'
--from $work/fleet/r1.list -fails|unknown option '-fails'
--from $work/fleet/r1.list no-such-dir|no directory 'no-such-dir'
--from $work/fleet/none.list .|no list of dumps '$work/fleet/none.list'
--from $work/fleet/r1.list --baseline= .|--baseline needs a file
--from $work/fleet/r1.list --baseline $work/fleet/none.jsonl .|no baseline '$work/fleet/none.jsonl'
EOF
morvane-survey-slurm --help | grep -q '^Usage: morvane-survey-slurm \[OPTION...\] --from LIST DIR$' || fail "--help"

started=$(date +%s)
slurm_start "$work/cluster" 4 || fail "the cluster did not start"
echo "slurm_test: cluster up in $(($(date +%s) - started)) s"

# field NAME JOB: a field of the job's record; a task is ARRAY_K.
field() {
    scontrol -o show job "$2" | awk -v name="$1=" '{ for (i = 1; i <= NF; i++) if (index($i, name) == 1) { print substr($i, length(name) + 1); exit } }'
}
# settled JOB: waits until JOB (or every task of an array) has ended.
settled() {
    i=0
    while scontrol -o show job "$1" | grep -Eq 'JobState=(PENDING|RUNNING|CONFIGURING|COMPLETING|REQUEUED)'; do
        i=$((i + 1))
        [ "$i" -le 1200 ] || fail "job $1 has not ended after 120 s: $(scontrol -o show job "$1")"
        sleep 0.1
    done
}
# outcome JOB: its state, its reason and its exit code.
outcome() { echo "$(field JobState "$1") $(field Reason "$1") $(field ExitCode "$1")"; }
# lines MARKER: the lines of the fenced block after MARKER in docs/release.md.
lines() {
    awk -v marker="<!-- $1" 'index($0, marker) == 1 { marked = 1; next }
         marked && /^```/ { if (inside) exit; inside = 1; next }
         inside { print }' "$src/docs/release.md"
}
# run_lines FILE DIR: runs the guide's lines in DIR; sets $status, and $array
# and $merge from what they print.
run_lines() {
    status=0
    (cd -- "$2" && sh "$1") > "$work/submitted" 2> "$work/err" || status=$?
    read -r array merge < "$work/submitted" || fail "$1 printed no job ids: $(cat "$work/err")"
}
# same_as_whole DIR WHOLE: the merge's outputs in DIR are WHOLE's, byte for
# byte, but for the page's run.
same_as_whole() {
    for f in jsonl csv txt; do
        cmp -s "$1/survey.$f" "$2.$f" || fail "$1/survey.$f is not the whole run's: $(diff "$1/survey.$f" "$2.$f" | head -5)"
    done
    grep -v data-run "$1/survey.html" > "$work/a.body"
    grep -v data-run "$2.html" > "$work/b.body"
    cmp -s "$work/a.body" "$work/b.body" || fail "$1/survey.html is not the whole run's but for the run"
}

# 1. The guide's lines: 4 shards of the first release's 336 dumps.
lines "slurm run" > "$work/run-lines"
[ -s "$work/run-lines" ] || fail "cannot find the Slurm run in docs/release.md"
# Run where a path that a shell, sbatch or an option parser read would
# change what a command does: a leading dash, a space, '%' (sbatch's
# patterns), a command substitution and a ';'.
r1=$work/'-r1 %A_%a $(touch pwned);touch pwned'
mkdir -- "$r1" "$r1/runs"
cp "$work/fleet/r1.list" "$r1/dumps.list"
find "$work/fleet" -printf '%p %s %T@ %m\n' | sort > "$work/fleet.before"
run_lines "$work/run-lines" "$r1"
[ "$status" -eq 3 ] || fail "the guide's run exited $status, not 3 (the fleet loses data): $(cat "$work/err")"
[ "$(outcome "$merge")" = "FAILED NonZeroExitCode 3:0" ] || fail "the merge job: $(outcome "$merge")"
for k in 0 1 2 3; do
    [ "$(outcome "${array}_$k")" = "COMPLETED None 0:0" ] || fail "task $k: $(outcome "${array}_$k")"
done
out=$r1/runs/$array
status=0
"$survey" --jobs 4 --from "$work/fleet/r1.list" --fail-on=loss --jsonl "$work/whole.jsonl" --csv "$work/whole.csv" \
    --html "$work/whole.html" > "$work/whole.txt" || status=$?
[ "$status" -eq 3 ] || fail "the whole run exited $status"
same_as_whole "$out" "$work/whole"
# Nothing but the outputs, all in the array's directory.
(cd -- "$r1" && find . | sort) > "$work/written"
{
    printf '%s\n' . ./dumps.list ./runs "./runs/$array"
    for f in merge.log shard-0.jsonl shard-0.log shard-1.jsonl shard-1.log shard-2.jsonl shard-2.log \
        shard-3.jsonl shard-3.log survey.csv survey.html survey.jsonl survey.txt; do
        echo "./runs/$array/$f"
    done
} | sort > "$work/expected"
diff "$work/expected" "$work/written" || fail "the run wrote other files than its outputs"
find "$work/fleet" -printf '%p %s %T@ %m\n' | sort | cmp -s "$work/fleet.before" - || fail "the run changed the fleet"
[ ! -s "$out/merge.log" ] || fail "the merge said: $(cat "$out/merge.log")"
[ -z "$(find "$work" "$src" / -maxdepth 1 -name pwned; find "$work" -name pwned)" ] || fail "a path ran a command"
echo "slurm_test: a 4-shard run is the whole run"

# 2. A task that fails: the merge is cancelled without starting, and the
# submitter names the task. The run's directory is one that an option
# parser would take for an option.
mkdir -- "$work/-fails"
: > "$work/ctl/fail-2"
status=0
(cd "$work" && morvane-survey-slurm --shards 4 --from "$work/fleet/r1.list" --fail-on=loss --wait -- -fails) \
    > "$work/submitted" 2> "$work/err" || status=$?
rm "$work/ctl/fail-2"
read -r array merge < "$work/submitted"
[ "$status" -eq 1 ] || fail "a failed task: the submitter exited $status: $(cat "$work/err")"
settled "$array"
[ "$(outcome "${array}_2")" = "FAILED NonZeroExitCode 1:0" ] || fail "the failed task: $(outcome "${array}_2")"
[ "$(outcome "$merge")" = "CANCELLED DependencyNeverSatisfied 0:0" ] || fail "the merge after a failed task: $(outcome "$merge")"
# Never given a node (its start and run times are not to be trusted: a job
# cancelled while pending may have its end as its start), and its script
# never ran.
if [ -n "$(field NodeList "$merge")" ] || [ -n "$(field BatchHost "$merge")" ]; then
    fail "the merge started: $(scontrol -o show job "$merge")"
fi
for f in "$work/-fails/$array/"survey.* "$work/-fails/$array/merge.log"; do
    [ ! -e "$f" ] || fail "the merge wrote $f"
done
grep -q "the test fails task 2" "$work/-fails/$array/shard-2.log" || fail "shard-2.log: $(cat "$work/-fails/$array/shard-2.log")"
grep -q "^  task 2: FAILED, exit code 1:0: $work/-fails/$array/shard-2.log\$" "$work/err" ||
    fail "the submitter does not name the failed task: $(cat "$work/err")"
echo "slurm_test: a failed task cancels the merge"

# 3. A task requeued after a dump changed on disk: its shard is of another
# run than the others', which the merge must refuse, naming it.
mkdir "$work/requeue" "$work/refreshed"
cp "$work/fleet/r1/"* "$work/refreshed/"
sed "s|^$work/fleet/r1/|$work/refreshed/|" "$work/fleet/r1.list" > "$work/requeue/dumps.list"
: > "$work/ctl/hang-1"
(cd "$work/requeue" && morvane-survey-slurm --shards 4 --from dumps.list .) > "$work/submitted"
read -r array merge < "$work/submitted"
i=0
until [ -e "$work/ctl/hung-1" ] && [ "$(outcome "${array}_0") $(outcome "${array}_2") $(outcome "${array}_3")" = \
    "COMPLETED None 0:0 COMPLETED None 0:0 COMPLETED None 0:0" ]; do
    i=$((i + 1))
    [ "$i" -le 600 ] || fail "the requeue case's tasks: $(scontrol -o show job "$array")"
    sleep 0.1
done
# Shard 1's second dump, refreshed: another device's dump of another size
# in its place. (Its time alone may not tell: a run knows a dump's time to
# the second, and all this can happen within one.)
changed=$(sed -n 2p "$work/requeue/dumps.list")
size=$(stat -c %s "$changed")
while read -r dump; do
    [ "$(stat -c %s "$dump")" = "$size" ] || break
done < "$work/requeue/dumps.list"
[ "$(stat -c %s "$dump")" != "$size" ] || fail "every dump of the fleet has one size"
cp "$dump" "$changed"
scontrol requeue "${array}_1"
settled "$array"
settled "$merge"
rm "$work/ctl/hang-1"
[ "$(field Restarts "${array}_1")" = 1 ] || fail "task 1 was not requeued: $(scontrol -o show job "${array}_1")"
[ "$(outcome "${array}_1")" = "COMPLETED None 0:0" ] || fail "the requeued task: $(outcome "${array}_1")"
out=$work/requeue/$array
[ "$(outcome "$merge")" = "FAILED NonZeroExitCode 1:0" ] || fail "the merge took a stale shard: $(outcome "$merge")"
grep -qF "$out/shard-1.jsonl" "$out/merge.log" && grep -qF "'$changed'" "$out/merge.log" ||
    fail "the merge does not name the stale shard and the dump: $(cat "$out/merge.log")"
for f in "$out/"survey.*; do
    [ ! -e "$f" ] || fail "a merge refused wrote $f"
done
echo "slurm_test: the merge refuses the stale shard"

# 4. The guide's baseline lines: the next release against the first run's
# merge fails --fail-on=new-loss, and so does the merge job; the first
# release against itself passes, and its merge job completes.
lines "slurm baseline" > "$work/baseline-lines"
[ -s "$work/baseline-lines" ] || fail "cannot find the Slurm baseline run in docs/release.md"
first=$r1/runs/$(ls -- "$r1/runs")/survey.jsonl
for release in r2 r1; do
    mkdir -p "$work/$release-next/runs"
    cp "$work/fleet/$release.list" "$work/$release-next/dumps.list"
    ln -s "$first" "$work/$release-next/last-release.jsonl"
    run_lines "$work/baseline-lines" "$work/$release-next"
    status_whole=0
    "$survey" --from "$work/fleet/$release.list" --baseline "$work/$release-next/last-release.jsonl" --fail-on=new-loss --jsonl "$work/whole.jsonl" \
        --csv "$work/whole.csv" --html "$work/whole.html" > "$work/whole.txt" || status_whole=$?
    [ "$status" -eq "$status_whole" ] || fail "$release: the guide's baseline run exited $status, the whole run $status_whole"
    if [ "$release" = r2 ]; then want="FAILED NonZeroExitCode 3:0"; else want="COMPLETED None 0:0"; fi
    [ "$(outcome "$merge")" = "$want" ] || fail "$release: the merge job with a baseline: $(outcome "$merge")"
    same_as_whole "$work/$release-next/runs/$array" "$work/whole"
done
grep -q '^new losses since the baseline: ' "$work/r2-next/runs/"*/survey.txt || fail "the next release shows no new loss"
echo "slurm_test: the gate's exit status is the merge job's"

echo "slurm_test: all checks passed"
