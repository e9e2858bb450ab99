#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# survey_names_test.sh SURVEY SOURCE_DIR
#
# What a list may name besides dumps, as root in a private mount namespace
# with a tmpfs of its own: a FIFO, a character device (/dev/null's numbers),
# links to each and to a dump, a directory, an empty one, an empty file,
# files the run may not read, names that do not exist. Each gets its status
# and message; a FIFO, a device or a link to one is never opened, so that no
# driver's open runs (opening /dev/watchdog arms it) and no run waits for a
# writer; every regular dump is opened once by its name, whatever reads it
# afterwards (a zip's directory, an archive inside, the parser).
set -eu

if [ "${1:-}" != --inside ]; then
    . "$(dirname "$0")/namespace.sh"
    in_private_namespace survey_names_test root sh "$0" --inside "$@"
    exit $?
fi
survey=$2 src=$3
fail() { echo "survey_names_test: $*" >&2; exit 1; }
command -v strace > /dev/null || fail "strace is missing"
# LeakSanitizer cannot run under ptrace.
traced_asan_options=${ASAN_OPTIONS:-}:detect_leaks=0

work=$(mktemp -d)
mount -t tmpfs tmpfs "$work"
chmod 755 "$work"
sh "$src/tests/survey_fixtures.sh" "$work/fixtures" > /dev/null
mkdir "$work/d" "$work/out"
chmod 777 "$work/out"
cd "$work/d"
cp ../fixtures/root.tar.gz good.tar.gz
cp ../fixtures/root.zip good.zip
cp ../fixtures/bare.conf bare.conf
gzip -c bare.conf > bare.conf.gz
mkdir nest
cp ../fixtures/root.tar.gz nest/SN1.tar.gz
tar -C nest -cf nested.tar SN1.tar.gz
cp -r ../fixtures/root-dir dir-dump
mkdir empty-dir
: > empty.tar.gz
mkfifo fifo other-fifo
mknod null-dev c 1 3
mknod other-dev c 1 3
cp good.tar.gz other.tar.gz
ln -s other.tar.gz link-good
ln -s other-dev link-dev
ln -s other-fifo link-fifo
ln -s nowhere link-dangling
cp good.tar.gz unreadable.tar.gz
cp bare.conf unreadable.conf
chmod 600 unreadable.tar.gz unreadable.conf
chmod 755 . dir-dump empty-dir
names='good.tar.gz good.zip bare.conf bare.conf.gz nested.tar dir-dump empty-dir fifo null-dev link-good link-dev
link-fifo unreadable.tar.gz unreadable.conf empty.tar.gz'
# shellcheck disable=SC2086
printf '%s\n' $names > names.list

# A user who may not read the 0600 files, as a command's first words.
# shellcheck disable=SC2086
as_nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
status=0
ASAN_OPTIONS=$traced_asan_options timeout 120 strace -f -qq -o ../trace -e trace=open,openat,openat2,creat \
    $as_nobody "$survey" --key=path --jobs 1 --jsonl ../out/lines.jsonl --from names.list > ../out.txt 2> ../err.txt ||
    status=$?
[ $status -eq 0 ] || fail "the survey exited $status: $(cat ../err.txt)"
[ ! -s ../err.txt ] || fail "the survey said on stderr: $(cat ../err.txt)"

jq -r '"\(.dump) \(.status) \(.layout) \(.error.message // "-")"' ../out/lines.jsonl > ../states
cat > ../expected <<'EOF'
good.tar.gz migrates root -
good.zip migrates root -
bare.conf migrates file -
bare.conf.gz migrates file -
nested.tar migrates nested -
dir-dump migrates root -
empty-dir nothing-to-migrate none -
fifo prior-error none neither a directory nor a regular file
null-dev prior-error none neither a directory nor a regular file
link-good migrates root -
link-dev prior-error none neither a directory nor a regular file
link-fifo prior-error none neither a directory nor a regular file
unreadable.tar.gz prior-error none Permission denied
unreadable.conf prior-error none Permission denied
empty.tar.gz prior-error none empty file
EOF
diff ../expected ../states || fail "unexpected states"
jq -r .file ../out/lines.jsonl | paste -d' ' names.list - > ../files
cat > ../expected <<'EOF'
good.tar.gz good.tar.gz:etc/dynamic/streamprofile.conf
good.zip good.zip:etc/dynamic/streamprofile.conf
bare.conf bare.conf
bare.conf.gz bare.conf.gz
nested.tar nested.tar:SN1.tar.gz:etc/dynamic/streamprofile.conf
dir-dump dir-dump/etc/dynamic/streamprofile.conf
empty-dir null
fifo null
null-dev null
link-good link-good:etc/dynamic/streamprofile.conf
link-dev null
link-fifo null
unreadable.tar.gz null
unreadable.conf null
empty.tar.gz null
EOF
diff ../expected ../files || fail "unexpected prior files"
sed -n '/^cannot be read:$/,$p' ../out.txt > ../unread
cat > ../expected <<'EOF'
cannot be read:
  'empty.tar.gz': empty file
  'fifo': neither a directory nor a regular file
  'link-dev': neither a directory nor a regular file
  'link-fifo': neither a directory nor a regular file
  'null-dev': neither a directory nor a regular file
  'unreadable.conf': Permission denied
  'unreadable.tar.gz': Permission denied
EOF
diff ../expected ../unread || fail "unexpected summary of the unreadable dumps"

# opens NAME: how many times the run opened NAME by that name.
opens() { grep -c "open[a-z0-9]*(AT_FDCWD, \"$1\"" ../trace || true; }
for name in fifo other-fifo null-dev other-dev link-dev link-fifo empty.tar.gz; do
    [ "$(opens "$name")" -eq 0 ] || fail "$name was opened: $(grep "\"$name\"" ../trace)"
done
for name in good.tar.gz good.zip bare.conf bare.conf.gz nested.tar link-good unreadable.tar.gz unreadable.conf; do
    [ "$(opens "$name")" -eq 1 ] || fail "$name was not opened once: $(grep "\"$name\"" ../trace)"
done

# Several jobs say the same, and no FIFO holds them up.
timeout 120 $as_nobody "$survey" --key=path --jobs 4 --jsonl ../out/lines4.jsonl --from names.list > ../out4.txt ||
    fail "the survey with four jobs failed"
cmp -s ../out/lines.jsonl ../out/lines4.jsonl || fail "four jobs wrote other lines than one"
cmp -s ../out.txt ../out4.txt || fail "four jobs wrote another summary than one"

# Names that lead nowhere fail the run before any line, named.
printf '%s\n' good.tar.gz link-dangling missing.tar.gz > missing.list
status=0
$as_nobody "$survey" --key=path --jsonl ../out/missing.jsonl --from missing.list > ../out.txt 2> ../err.txt || status=$?
[ $status -eq 1 ] || fail "a list with missing dumps exited $status"
[ "$(cat ../err.txt)" = "$survey: 2 dumps do not exist: 'link-dangling' 'missing.tar.gz'" ] ||
    fail "missing dumps: $(cat ../err.txt)"
[ ! -e ../out/missing.jsonl ] || fail "a run that failed wrote its output"
cd /
umount "$work"
rmdir "$work"
echo "survey_names_test: passed"
