#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# slurm_bench.sh ROOT BUILD DATA LIST TASKS RUNS: bench/run.sh's Slurm row.
# The survey of LIST as TASKS one-job tasks of a Slurm job array and their
# merge (contrib/slurm), on a one-node cluster started on this machine for
# the row (tests/slurm_cluster.sh), against one survey with --jobs TASKS
# writing the same outputs: what the scheduler costs, from the submission to
# the merge's end. No target. Prints the row's measurement (bench/measure's
# figures), or nothing when it failed, with why on stderr.
set -eu
root=$1 build=$2 data=$3 list=$4 tasks=$5 runs=$6
. "$root/tests/slurm_cluster.sh"
PATH=$PATH:/usr/sbin:/sbin
if [ -z "${SLURM_BENCH_INSIDE:-}" ]; then
    for program in sbatch slurmctld slurmd munged mungekey ip; do
        command -v "$program" > /dev/null || { echo "slurm_bench: no $program (scripts/deps.sh test installs it)" >&2; exit 1; }
    done
    SLURM_BENCH_INSIDE=1 slurm_namespace sh "$0" "$@"
    exit
fi

work=$data/slurm
mkdir -p "$work/runs" "$work/one"
# munged wants the socket's directories searchable by all.
chmod 0755 "$data" "$work"
trap 'slurm_stop' EXIT
slurm_start "$work/cluster" "$tasks" > /dev/null || exit 1

# The merge's job ends in its state; the wait is measured at 50 ms.
cat > "$work/array" <<EOF
set -e
rm -rf "$work/runs/"*
read -r array merge <<IDS
\$("$root/contrib/slurm/morvane-survey-slurm" --shards $tasks --survey "$build/morvane-survey" --from "$list" "$work/runs")
IDS
while :; do
    state=\$(scontrol -o show job "\$merge" | grep -o 'JobState=[A-Z_]*')
    case \$state in
    JobState=COMPLETED) exit 0 ;;
    JobState=PENDING | JobState=RUNNING | JobState=CONFIGURING | JobState=COMPLETING) sleep 0.05 ;;
    *) echo "the merge job: \$state" >&2; exit 1 ;;
    esac
done
EOF
cat > "$work/jobs" <<EOF
"$build/morvane-survey" --jobs $tasks --from "$list" --jsonl "$work/one/survey.jsonl" --csv "$work/one/survey.csv" \
    --html "$work/one/survey.html" > "$work/one/survey.txt"
EOF
# Once each, to see that both run, then side by side.
/bin/sh "$work/array" || { echo "slurm_bench: the array's run failed" >&2; exit 1; }
/bin/sh "$work/jobs" || { echo "slurm_bench: the survey failed" >&2; exit 1; }
"$build/bench/measure" "$runs" "/bin/sh $work/array" "/bin/sh $work/jobs"
