#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# sync_failures_test.sh HELPER
#
# Every sync the helper makes, made to fail: for each scenario of the table
# below and each of fsync, fdatasync, syncfs and sync (and write, where the
# helper writes its files), the helper runs once under strace to count its
# calls, then once for each call N with that call failing with EIO
# (strace -e inject=CALL:error=EIO:when=N). write is failed only where
# the helper prints nothing, so that each of its writes is to a file. Each such run must exit 255 with
# a <3> line; where check lets morvane run, it must also remove nothing: the
# vostel files and the output as they were. And no scenario may call
# sync(2), which reports no error.
set -eu

if [ "${1:-}" != --inside ]; then
    helper=$1
    . "$(dirname "$0")/namespace.sh"
    command -v strace >/dev/null || { echo "sync_failures_test: strace is not installed" >&2; exit 1; }
    in_private_namespace sync_failures_test any sh "$0" --inside "$helper"
    exit $?
fi
helper=$2

fail() { echo "sync_failures_test: $*" >&2; exit 1; }

mount -t tmpfs tmpfs /etc
mount -t tmpfs tmpfs /var/lib
mount -t tmpfs tmpfs /mnt
work=/mnt/work
mkdir -p "$work"

output=/etc/streamprofile-service/streamprofiles.conf
vostel1=/etc/dynamic/streamprofile.conf
vostel2=/etc/dynamic/param/streamprofile.conf
prior=/mnt/prior/etc/dynamic/streamprofile.conf

# once [PREFIX...] -- STATE VERB ARG...: the helper with the instance's
# state directory, under PREFIX (strace).
once() {
    prefix=
    while [ "$1" != -- ]; do prefix="$prefix $1"; shift; done
    state=$2
    shift 2
    # LeakSanitizer cannot run under ptrace.
    # shellcheck disable=SC2086
    env STATE_DIRECTORY=/var/lib/morvane/$state SERVICE_RESULT=success ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
        $prefix "$helper" "$@"
}

fresh() {
    rm -rf /etc/dynamic /etc/streamprofile-service /var/lib/morvane /mnt/prior
    mkdir -p /etc/dynamic/param /etc/streamprofile-service /var/lib/morvane/mnt-prior /var/lib/morvane/- \
        "${prior%/*}"
    printf '[vostel]\nName=first\n' > "$vostel1"
    printf '[vostel]\nName=second\n' > "$vostel2"
    printf '[Earlier]\nName=before\n' > "$output"
    printf '[S0]\nName = Quality\n' > "$prior"
}

# morvane's run as the helper sees it: a new output by a rename, then the
# vostel files removed.
migrate() {
    printf '[S0]\nName=Quality\n' > "$output.NEW001"
    mv "$output.NEW001" "$output"
    rm -f "$vostel1" "$vostel2"
}

# The scenarios: each lays out its device (setup_NAME); the table below
# gives its status when nothing fails, whether morvane runs after it
# ("keeps": nothing may be removed when it fails), and the command.
setup_migrate() { fresh; }
setup_resumed() { fresh; once -- mnt-prior check "$prior" 2>/dev/null; }
setup_incomplete() {
    fresh
    sum=$(sha256sum < "$prior")
    printf '%s\n' "$sum" > /var/lib/morvane/mnt-prior/migrated
    printf '%s\n' "$sum" > /var/lib/morvane/mnt-prior/incomplete
}
setup_root_cut() {
    fresh
    cp "$prior" "$vostel1"
    once -- - check "$vostel1" 2>/dev/null
    migrate
}
setup_finish() { fresh; once -- mnt-prior check "$prior" 2>/dev/null; migrate; }
setup_restore() { setup_finish; once -- mnt-prior finish 2>/dev/null; }

# What a run left that matters here: the vostel files and the output.
device() {
    for f in "$vostel1" "$vostel2" "$output"; do
        if [ -f "$f" ]; then printf '%s: %s\n' "$f" "$(od -An -c "$f" | tr -s ' \n' '  ')"; else echo "$f: absent"; fi
    done
}

runs=0 scenarios=0
while IFS='|' read -r name status keeps state verb arg; do
    # Where the helper says nothing on success, its every write is to a file.
    calls="fsync fdatasync syncfs sync"
    [ "$keeps" != keeps ] || calls="$calls write"
    [ -n "$name" ] || continue
    scenarios=$((scenarios + 1))
    calls_seen=
    for call in $calls; do
        "setup_$name"
        set +e
        once strace -f -qq -o "$work/trace" -e "trace=$call" -- "$state" "$verb" ${arg:+"$arg"} 2>"$work/err" >/dev/null
        got=$?
        set -e
        [ "$got" -eq "$status" ] || fail "$name: exit status $got, not $status: $(cat "$work/err")"
        # strace -f starts each line with the process's id.
        count=$(grep -c "^[0-9]* *$call(" "$work/trace" || true)
        [ "$call" != sync ] || [ "$count" -eq 0 ] || fail "$name: calls sync(2), which reports no error"
        [ "$call" != fsync ] || [ "$count" -gt 0 ] || fail "$name: no fsync at all"
        # Each directory's sync syncs its file system first, which without a
        # journal alone writes what says its new inodes are in use.
        [ "$call" != syncfs ] || [ "$count" -gt 0 ] || fail "$name: no syncfs at all"
        calls_seen="$calls_seen $call $count"
        n=1
        while [ "$n" -le "$count" ]; do
            "setup_$name"
            before=$(device)
            set +e
            once strace -f -qq -o /dev/null -e "trace=$call" -e "inject=$call:error=EIO:when=$n" -- \
                "$state" "$verb" ${arg:+"$arg"} 2>"$work/err" >/dev/null
            got=$?
            set -e
            what="$name: $call number $n failing"
            [ "$got" -eq 255 ] || fail "$what: exit status $got, not 255: $(cat "$work/err")"
            grep -q '^<3>morvane-once: ' "$work/err" || fail "$what: no <3> line: $(cat "$work/err")"
            if [ "$keeps" = keeps ]; then
                [ "$(device)" = "$before" ] || fail "$what: removed or changed
$before
to
$(device)"
            fi
            runs=$((runs + 1))
            n=$((n + 1))
        done
    done
    echo "sync_failures_test: $name:$calls_seen"
done <<EOF
migrate|0|keeps|mnt-prior|check|$prior
resumed|0|keeps|mnt-prior|check|$prior
incomplete|1||mnt-prior|check|$prior
root_cut|1||-|check|$vostel1
finish|0||mnt-prior|finish|
restore|0||mnt-prior|restore|
EOF
[ "$runs" -gt 0 ] || fail "no call failed"
echo "sync_failures_test: $scenarios scenarios, $runs failed calls, each one exit 255 with a <3> line"
