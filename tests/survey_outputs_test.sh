#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# survey_outputs_test.sh SURVEY SOURCE_DIR
#
# morvane-survey's outputs go where their names lead: a symbolic link stays
# a link and its target gets the file, one of the process's own descriptors
# (/dev/stdout, /proc/self/fd/1) is written through it, and, as root in a
# private mount namespace whose /dev is a tmpfs of its own, /dev/stdout
# stays a link. An output that is a file the run reads, or an output option
# given twice, is a usage error that touches nothing.
set -eu
survey=$1 src=$2
. "$src/tests/namespace.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "survey_outputs_test: $*" >&2; exit 1; }
cd "$work"
cp -r "$src/examples/dumps/camera-0117" dev1
dump=$work/dev1
# One dump's line, for comparing with what an output received.
"$survey" --jsonl expected.jsonl "$dump" > summary.txt
[ "$(wc -l < expected.jsonl)" -eq 1 ] || fail "no line for the dump"

# Links, each kind: to a file, relative and absolute, through a chain, and
# to a file not made yet; each stays a link and its target gets the line.
mkdir sub
echo old > sub/real.jsonl
ln -s sub/real.jsonl rel-link
ln -s "$work/sub/real.jsonl" abs-link
ln -s rel-link chain-link
ln -s sub/new.jsonl dangling-link
ln -s ../sub/real.jsonl sub/up-link
for link in rel-link abs-link chain-link dangling-link sub/up-link; do
    target=$(readlink -f "$link")
    rm -f "$target"
    "$survey" --jsonl "$link" "$dump" > /dev/null || fail "$link: the survey failed"
    [ -L "$link" ] || fail "$link is no longer a link"
    cmp -s expected.jsonl "$target" || fail "$link: its target $target did not get the line"
done
ls sub | grep -q '\.new-' && fail "a temporary output was left: $(ls sub)"

# A link to a descriptor of the process's own: the lines go through it, at
# its offset, before the summary; into a file and into a pipe.
ln -s /proc/self/fd/1 fd-link
"$survey" --jsonl fd-link "$dump" > log
[ -L fd-link ] || fail "the link to /proc/self/fd/1 was replaced: $(ls -l fd-link)"
cat expected.jsonl summary.txt | cmp -s - log || fail "the lines and the summary did not reach stdout: $(cat log)"
"$survey" --jsonl fd-link "$dump" | cat > piped
cat expected.jsonl summary.txt | cmp -s - piped || fail "the lines did not reach the pipe: $(cat piped)"
"$survey" --csv /proc/self/fd/2 "$dump" > /dev/null 2> csv-err
[ "$(head -1 csv-err)" = "$(printf 'key,dump,status,layout,severity,losses,warnings,kinds,error\r')" ] ||
    fail "the CSV did not reach stderr: $(cat csv-err)"
ln -s loop-b loop-a
ln -s loop-a loop-b
got=0
"$survey" --jsonl loop-a "$dump" > /dev/null 2> err || got=$?
[ $got -eq 1 ] && grep -q "cannot write loop-a: Too many levels of symbolic links" err ||
    fail "a link loop as the output: exit $got, $(cat err)"

# An output that is a file the run reads, each way: a usage error naming
# both, with nothing written.
echo "$dump" > l.list
cp -r dev1 dev2
mkdir folder
cp -r dev1 folder/dev3
ln dev1/etc/dynamic/streamprofile.conf hard.conf
ln -s dev1 dev-link
"$survey" --jsonl base.jsonl dev2 > /dev/null
snapshot() { find dev1 dev2 folder l.list base.jsonl hard.conf -exec ls -ld --time-style=+%s.%N {} + | sort; cat l.list base.jsonl dev1/etc/dynamic/streamprofile.conf; }
snapshot > before
while IFS='|' read -r args message; do
    got=0
    # shellcheck disable=SC2086
    "$survey" $args < l.list > /dev/null 2> err || got=$?
    [ $got -eq 2 ] || fail "$args: exit $got, not 2: $(cat err)"
    [ "$(sed -n 1p err)" = "$survey: $message" ] || fail "$args: said $(sed -n 1p err)"
    [ "$(sed -n 2p err)" = "Try '$survey --help' for more information." ] || fail "$args: no hint to --help: $(cat err)"
    snapshot | cmp -s before - || fail "$args changed an input: $(snapshot | diff before - || true)"
    [ ! -e dev1/new.jsonl ] && [ ! -e new.csv ] || fail "$args wrote an output"
done <<'EOF'
--jsonl dev1/etc/dynamic/streamprofile.conf dev1|the output 'dev1/etc/dynamic/streamprofile.conf' is 'dev1/etc/dynamic/streamprofile.conf', the prior file of the dump 'dev1'
--jsonl dev1/new.jsonl dev1|the output 'dev1/new.jsonl' is inside the dump 'dev1'
--jsonl dev1/etc/dynamic/new.jsonl dev-link|the output 'dev1/etc/dynamic/new.jsonl' is inside the dump 'dev-link'
--csv dev1 dev1|the output 'dev1' is the input 'dev1'
--jsonl hard.conf dev1|the output 'hard.conf' is 'dev1/etc/dynamic/streamprofile.conf', the prior file of the dump 'dev1'
--jsonl folder/dev3/etc/dynamic/streamprofile.conf folder/dev3/|the output 'folder/dev3/etc/dynamic/streamprofile.conf' is 'folder/dev3/etc/dynamic/streamprofile.conf', the prior file of the dump 'folder/dev3/'
--from - --jsonl l.list|the output 'l.list' is standard input, the list of dumps
--from l.list --html l.list|the output 'l.list' is the input 'l.list'
--baseline base.jsonl --jsonl base.jsonl dev2|the output 'base.jsonl' is the input 'base.jsonl'
--csv new.csv --csv other.csv dev1|--csv is given twice
--jsonl new.jsonl --jsonl new.jsonl dev1|--jsonl is given twice
--html new.html --html new.html dev1|--html is given twice
--from l.list --from l.list|--from is given twice
--baseline base.jsonl --baseline base.jsonl dev2|--baseline is given twice
EOF
# /dev/stdout itself, as root (CI runs the suite as root): in a mount
# namespace whose /dev is a tmpfs with the links a system has, so that the
# machine's own /dev is never at risk. Last, as it is skipped where no such
# namespace can be made.
cat > in-namespace.sh <<'EOF'
set -eu
survey=$1 work=$2 dump=$3
mkdir "$work/dev-tmp"
mount -t tmpfs tmpfs "$work/dev-tmp"
touch "$work/dev-tmp/null"
mount --bind /dev/null "$work/dev-tmp/null"
ln -s /proc/self/fd "$work/dev-tmp/fd"
ln -s /proc/self/fd/0 "$work/dev-tmp/stdin"
ln -s /proc/self/fd/1 "$work/dev-tmp/stdout"
ln -s /proc/self/fd/2 "$work/dev-tmp/stderr"
mount --rbind "$work/dev-tmp" /dev
cd "$work"
"$survey" --jsonl /dev/stdout "$dump" > ns-log
[ -L /dev/stdout ] || { echo "/dev/stdout was replaced: $(ls -l /dev)"; exit 1; }
[ "$(ls /dev | tr '\n' ' ')" = "fd null stderr stdin stdout " ] || { echo "/dev now holds $(ls /dev)"; exit 1; }
cat expected.jsonl summary.txt | cmp -s - ns-log || { echo "the lines did not reach stdout: $(cat ns-log)"; exit 1; }
"$survey" --jsonl /dev/fd/1 --csv /dev/null "$dump" | cat > ns-piped
cat expected.jsonl summary.txt | cmp -s - ns-piped || { echo "the lines did not reach the pipe: $(cat ns-piped)"; exit 1; }
[ -c /dev/null ] || { echo "/dev/null was replaced"; exit 1; }
# Standard input that is the list is an input, whatever names it.
echo "$dump" > list
cp list list.orig
got=0
"$survey" --from - --jsonl /dev/stdin < list > /dev/null 2> err || got=$?
[ $got -eq 2 ] && grep -q "the output '/dev/stdin' is standard input, the list of dumps" err ||
    { echo "/dev/stdin as the output: exit $got, $(cat err)"; exit 1; }
cmp -s list list.orig && [ -L /dev/stdin ] || { echo "/dev/stdin as the output changed it"; exit 1; }
EOF
in_private_namespace survey_outputs_test root sh in-namespace.sh "$survey" "$work" "$dump" > ns-out 2>&1 ||
    fail "in the namespace: $(cat ns-out)"
for f in /dev/stdout /dev/stderr /dev/stdin; do [ -L "$f" ] || fail "the machine's $f is no longer a link"; done

echo "survey_outputs_test: all checks passed"
