#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# crash_points_test.sh MORVANE
#
# Kills morvane with SIGKILL at each call of each file-changing system call
# in turn (strace -e inject=SYSCALL:signal=KILL:when=N), once with an earlier
# output file in place and once without. After each kill:
#   - the output is absent, the earlier file, or the complete new file;
#   - both vostel files are still there unless the new file is complete;
#   - a clean rerun ends with the stderr, bytes and files of a run that was
#     never interrupted.
# GLib's temporary streamprofiles.conf.XXXXXX stays behind when the kill
# falls between its creation and the rename; those are counted, reported and
# left out of the comparison, since nothing may remove them blindly.
set -eu

if [ "${1:-}" != --inside ]; then
    . "$(dirname "$0")/namespace.sh"
    in_private_namespace crash_points_test root sh "$0" --inside "$1"
    exit $?
fi
tool=$2
# LeakSanitizer cannot run under ptrace; the plain reruns still check leaks.
traced_asan_options=${ASAN_OPTIONS:-}:detect_leaks=0

fail() { echo "crash_points_test: $*" >&2; exit 1; }

mount -t tmpfs tmpfs /etc
work=/etc/morvane-crash
prior=$work/prior
mkdir -p "$prior/etc/dynamic"
printf '[S0]\nName = Quality\nParameters = fps=30\n[S1]\nName = Quality\n[S2]\nName = Night\nAudio\n' \
    > "$prior/etc/dynamic/streamprofile.conf"

output=/etc/streamprofile-service/streamprofiles.conf
vostel1=/etc/dynamic/streamprofile.conf
vostel2=/etc/dynamic/param/streamprofile.conf
earlier='[Earlier]
Name=from the firmware before
'

# reset with|without: the running system before a run.
reset() {
    rm -rf /etc/streamprofile-service /etc/dynamic
    mkdir -p /etc/streamprofile-service /etc/dynamic/param
    printf '[vostel]\nName=first\n' > "$vostel1"
    printf '[vostel]\nName=second\n' > "$vostel2"
    [ "$1" = without ] || printf '%s' "$earlier" > "$output"
}

# Every file of the running system with its SHA-256, GLib's temporary files
# left out.
snapshot() {
    find /etc/streamprofile-service /etc/dynamic -type f ! -name 'streamprofiles.conf.??????' |
        sort | while IFS= read -r f; do printf '%s %s\n' "$(sha256sum < "$f")" "$f"; done
}

leftovers() { find /etc/streamprofile-service -name 'streamprofiles.conf.??????' | wc -l; }

reset without
"$tool" "$prior" 2> "$work/expected.err" || fail "an uninterrupted run failed: $(cat "$work/expected.err")"
cp "$output" "$work/expected.conf"
snapshot > "$work/expected.files"

trials=0 leaks=0
for initial in with without; do
    for syscall in openat write fsync fdatasync rename renameat renameat2 unlink unlinkat close; do
        reset "$initial"
        ASAN_OPTIONS=$traced_asan_options strace -f -qq -o "$work/trace" -e trace="$syscall" "$tool" "$prior" 2>/dev/null ||
            fail "$syscall: the traced run failed"
        calls=$(grep -c "^[0-9]* *$syscall(" "$work/trace" || true)
        [ "$calls" -eq 0 ] || echo "crash_points_test: earlier output $initial: $calls calls of $syscall"
        n=1
        while [ "$n" -le "$calls" ]; do
            trials=$((trials + 1))
            point="$syscall call $n, earlier output $initial"
            reset "$initial"
            status=0
            ASAN_OPTIONS=$traced_asan_options strace -f -qq -o /dev/null -e trace="$syscall" -e inject="$syscall:signal=KILL:when=$n" \
                "$tool" "$prior" 2>/dev/null || status=$?
            [ "$status" -ne 0 ] || fail "$point: morvane was not killed"

            complete=no
            if [ ! -e "$output" ]; then
                [ "$initial" = without ] || fail "$point: the earlier output is gone"
            elif cmp -s "$output" "$work/expected.conf"; then
                complete=yes
            elif [ "$initial" = without ] || [ "$(cat "$output"; echo x)" != "${earlier}x" ]; then
                fail "$point: partial output: $(od -c "$output" | head -5)"
            fi
            if [ $complete = no ] && { [ ! -f "$vostel1" ] || [ ! -f "$vostel2" ]; }; then
                fail "$point: a vostel file is gone, but the new output is not complete"
            fi
            found=$(leftovers)
            [ "$found" -eq 0 ] || echo "crash_points_test: $point: $found temporary file left behind"
            leaks=$((leaks + found))

            "$tool" "$prior" 2> "$work/rerun.err" || fail "$point: the rerun failed: $(cat "$work/rerun.err")"
            cmp -s "$work/rerun.err" "$work/expected.err" || fail "$point: the rerun said $(cat "$work/rerun.err")"
            snapshot > "$work/rerun.files"
            cmp -s "$work/rerun.files" "$work/expected.files" ||
                fail "$point: after the rerun: $(diff "$work/expected.files" "$work/rerun.files")"
            n=$((n + 1))
        done
    done
done
[ "$trials" -gt 0 ] || fail "no crash point was tried"
echo "crash_points_test: $trials crash points, none broken; $leaks left a temporary file behind"
