#!/bin/bash

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# shard.sbatch BASE SHARDS JOBS SURVEY LIST [SURVEY_OPTION...]
#
# One task of a Slurm job array that morvane-survey-slurm submits: surveys
# shard $SLURM_ARRAY_TASK_ID/SHARDS of the dumps that LIST names, with JOBS
# threads, into DIR/shard-K.jsonl; its messages go to DIR/shard-K.log. DIR
# is BASE/$SLURM_ARRAY_JOB_ID, the array's own directory, made before any
# task starts. SURVEY_OPTIONs are those that decide the lines (--key,
# --max-member-size) and are the same for every shard. The task fails with
# the survey's exit status, so that the merge, which depends on each task,
# never starts on a part of the run.
set -euo pipefail
[ "$#" -ge 5 ] || { echo "shard.sbatch: BASE SHARDS JOBS SURVEY LIST [SURVEY_OPTION...]" >&2; exit 2; }
base=$1 shards=$2 jobs=$3 survey=$4 list=$5
shift 5
k=${SLURM_ARRAY_TASK_ID:-}
case $k in
'' | *[!0-9]*)
    echo "shard.sbatch: not a task of a job array (SLURM_ARRAY_TASK_ID is '$k')" >&2
    exit 2
    ;;
esac
dir=$base/${SLURM_ARRAY_JOB_ID:?}
[ "$k" -lt "$shards" ] || { echo "shard.sbatch: task $k of an array of $shards shards" >&2; exit 2; }
[ -d "$dir" ] || { echo "shard.sbatch: no directory '$dir' for the run" >&2; exit 1; }
exec > "$dir/shard-$k.log" 2>&1
echo "shard $k/$shards on $(hostname), attempt $((${SLURM_RESTART_COUNT:-0} + 1))"
# The shard's own summary tells nothing of the run; the merge's does.
"$survey" --shard "$k/$shards" --jobs "$jobs" --from "$list" --jsonl "$dir/shard-$k.jsonl" "$@" > /dev/null
