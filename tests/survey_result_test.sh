#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# survey_result_test.sh TEST SRC [N]: runs survey_result_test over N dumps
# of the bench's fleet (gen_dumps.py; 2,000 unless told), the survey's
# fixtures (survey_fixtures.sh), the hostile and budget dumps, the golden
# archives and the examples.
set -eu
test=$1
src=$2
fleet=${3:-2000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$src/bench/gen_dumps.py" "$work/fleet" "$fleet" 43 > /dev/null
sh "$src/tests/survey_fixtures.sh" "$work/fixtures" > "$work/fixtures.list"
python3 "$src/tests/hostile_dumps.py" "$work/hostile" > /dev/null
python3 "$src/tests/budget_dumps.py" "$work/budget" > /dev/null
{
    cat "$work/fleet/dumps.list" "$work/fleet/trees.list" "$work/fixtures.list"
    find "$work/hostile" "$work/budget" -mindepth 1 -maxdepth 1
    find "$src/tests/golden/archives" "$src/tests/golden/archives-open" "$src/examples/dumps" -mindepth 1 -maxdepth 1 \
        ! -name '*.why' ! -name '*.tsv'
    echo "$src/examples/prior-firmware"
    echo "$src/examples/broken.conf"
} | sort > "$work/list"
MORVANE_RESULT_DUMPS="$work/list" "$test"
