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
survey=$1 preview=$2 src=$3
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

# Directories too: a link that leads out of the dump is named by the preview
# as by the survey, and a prior file over --max-member-size is refused
# before it is read.
mkdir -p "$work/leaves/etc" "$work/big/etc/dynamic"
ln -s /mnt/flash/dynamic "$work/leaves/etc/dynamic"
status=0
"$preview" "$work/leaves" > /dev/null 2> "$work/err" || status=$?
[ "$status" -eq 1 ] || fail "a link out of the dump: the preview exited $status"
grep -q "^link '/etc/dynamic' -> '/mnt/flash/dynamic'" "$work/err" || fail "the preview does not name the link: $(cat "$work/err")"
grep -q "leads out of the dump on the way to the prior file" "$work/err" || fail "the preview does not refuse: $(cat "$work/err")"
"$survey" --key=path --jsonl "$work/line.jsonl" "$work/leaves" > /dev/null || [ $? -eq 3 ] || fail "leaves: the survey failed"
[ "$(jq -c '[.status, [.findings[] | .kind, .target]]' "$work/line.jsonl")" = '["prior-error",["link","/mnt/flash/dynamic"]]' ] ||
    fail "a link out of a directory dump: $(jq -c '[.status, .findings]' "$work/line.jsonl")"
head -c 2000 /dev/zero | tr '\0' 'x' > "$work/big/etc/dynamic/streamprofile.conf"
"$survey" --key=path --max-member-size=1000 --jsonl "$work/line.jsonl" "$work/big" > /dev/null || [ $? -eq 3 ] ||
    fail "big: the survey failed"
[ "$(jq -r '"\(.status) \(.error.message)"' "$work/line.jsonl")" = "prior-error the prior file is 2000 bytes, over --max-member-size (1000)" ] ||
    fail "a directory's prior file over --max-member-size: $(jq -c '[.status, .error]' "$work/line.jsonl")"
echo "archive_fixtures_test: $count archives as expected, and directories"
