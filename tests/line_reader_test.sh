#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# line_reader_test.sh SURVEY TEST SRC: the lines SURVEY writes for the
# fixture dumps, the hostile ones and a small bench fleet, whole and in
# three shards, read by both line readers through TEST (line_reader_test.cpp).
set -eu
survey=$1
test_bin=$2
src=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sh "$src/tests/survey_fixtures.sh" "$work/fixtures" > "$work/fixtures.list"
python3 "$src/tests/hostile_dumps.py" "$work/hostile"
python3 "$src/bench/gen_dumps.py" "$work/fleet" 60 43 > /dev/null
{
    sed "s|^|$work/fixtures/|" "$work/fixtures.list"
    find "$work/hostile" -type f | sort
    cat "$work/fleet/dumps.list"
} > "$work/all.list"
# A dump that is refused, or does not migrate, exits 1 or 3: the lines are
# written all the same.
"$survey" --key=path --from "$work/all.list" --jsonl "$work/whole.jsonl" > /dev/null 2>&1 || [ $? -le 3 ]
for k in 0 1 2; do
    "$survey" --shard $k/3 --from "$work/all.list" --jsonl "$work/shard$k.jsonl" > /dev/null 2>&1 || [ $? -le 3 ]
done
exec "$test_bin" "$work/whole.jsonl" "$work/shard0.jsonl" "$work/shard1.jsonl" "$work/shard2.jsonl"
