#!/bin/bash

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# merge.sbatch DIR SHARDS SURVEY [MERGE_OPTION...]
#
# The job that morvane-survey-slurm makes depend on each task of the array:
# merges DIR/shard-0.jsonl ... DIR/shard-(SHARDS-1).jsonl, which the merge
# proves to be one whole run, into DIR/survey.jsonl (the next release's
# baseline), DIR/survey.csv and DIR/survey.html, with the summary in
# DIR/survey.txt and the messages in DIR/merge.log. MERGE_OPTIONs are the
# gate's (--fail-on=LIST, --baseline OLD.jsonl). The job exits with the
# survey's status, so that its state says the gate's result: COMPLETED for
# 0, FAILED with exit code 3 when the gate fails, 1 or 2 when the merge
# could not run.
set -uo pipefail
[ "$#" -ge 3 ] || { echo "merge.sbatch: DIR SHARDS SURVEY [MERGE_OPTION...]" >&2; exit 2; }
dir=$1 shards=$2 survey=$3
shift 3
[ -d "$dir" ] || { echo "merge.sbatch: no directory '$dir' for the run" >&2; exit 1; }
parts=()
for ((k = 0; k < shards; k++)); do parts+=("$dir/shard-$k.jsonl"); done
# The summary is renamed into place when the survey's outputs are, on 0 or
# 3: a merge that refused its shards leaves no output but its messages.
status=0
"$survey" --merge --jsonl "$dir/survey.jsonl" --csv "$dir/survey.csv" --html "$dir/survey.html" "$@" \
    -- "${parts[@]}" > "$dir/survey.txt.part" 2> "$dir/merge.log" || status=$?
if [ "$status" -eq 0 ] || [ "$status" -eq 3 ]; then
    mv -f -- "$dir/survey.txt.part" "$dir/survey.txt" || status=1
else
    rm -f -- "$dir/survey.txt.part"
fi
exit "$status"
