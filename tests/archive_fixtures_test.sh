#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# archive_fixtures_test.sh SURVEY PREVIEW SOURCE_DIR
#
# The archives of tests/golden/archives, each a way the survey once read an
# archive other than GNU tar, cpio or unzip unpack it (most found by
# archive_oracle.py) or a refusal it must make: each dump's status, error,
# findings' kinds and output, as expected.tsv holds them; every one that
# cannot be read fails --fail-on=loss; and nothing is run from PATH, whatever
# the dump is compressed with.
set -eu
survey=$1 src=$3
dir=$src/tests/golden/archives
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "archive_fixtures_test: $*" >&2; exit 1; }
# Programs libarchive would run for what it does not decompress itself:
# each records that it ran.
mkdir "$work/bin"
for program in lzop lrzip grzip lzip lz4 zstd xz bzip2 gzip compress uncompress; do
    printf '#!/bin/sh\necho %s >> %s/ran\nexit 1\n' "$program" "$work" > "$work/bin/$program"
    chmod +x "$work/bin/$program"
done
count=0
tab=$(printf '\t')
while IFS="$tab" read -r file want; do
    count=$((count + 1))
    PATH="$work/bin:$PATH" "$survey" --key=path --jsonl "$work/line.jsonl" "$dir/$file" > /dev/null || [ $? -eq 3 ] ||
        fail "$file: the survey failed"
    got=$(jq -c '[.status, (.error.message // ""), [.findings[].kind], .output]' "$work/line.jsonl")
    [ "$got" = "$want" ] || fail "$file: $got, not $want"
    case $want in
    '["prior-error"'* | '["does-not-load"'*)
        status=0
        "$survey" --fail-on=loss "$dir/$file" > /dev/null || status=$?
        [ "$status" -eq 3 ] || fail "$file: --fail-on=loss exited $status"
        ;;
    esac
done < "$dir/expected.tsv"
[ ! -e "$work/ran" ] || fail "programs ran: $(tr '\n' ' ' < "$work/ran")"
[ "$count" -eq "$(ls "$dir" | grep -cv '^expected.tsv$')" ] || fail "expected.tsv names $count of the fixtures"
echo "archive_fixtures_test: $count archives as expected"
