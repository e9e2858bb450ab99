#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# journal_test.sh MORVANE
#
# Runs morvane with stderr connected to a real systemd-journald, as the unit
# does (StandardError=journal, SyslogLevelPrefix=yes), and reads the entries
# back: each message must be an entry of its own, at the priority of its
# "<N>" prefix. journald runs without PID 1 in a private mount namespace,
# with its own /run, /var/log and /etc.
set -eu

if [ "${1:-}" != --inside ]; then
    . "$(dirname "$0")/namespace.sh"
    in_private_namespace journal_test root sh "$0" --inside "$1"
    exit $?
fi
tool=$2

fail() { echo "journal_test: $*" >&2; exit 1; }

mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /var/log
mount -t tmpfs tmpfs /etc
work=/etc/morvane-journal
mkdir -p "$work"
systemd-id128 new > /etc/machine-id

journald=
for candidate in /lib/systemd/systemd-journald /usr/lib/systemd/systemd-journald; do
    [ -x "$candidate" ] && journald=$candidate && break
done
[ -n "$journald" ] || fail "systemd-journald not found"
"$journald" > "$work/journald.log" 2>&1 &
journald_pid=$!
trap 'kill "$journald_pid" 2>/dev/null || true' EXIT
i=0
until [ -S /run/systemd/journal/stdout ]; do
    i=$((i + 1))
    [ $i -lt 100 ] || fail "journald did not start: $(cat "$work/journald.log")"
    sleep 0.1
done

prior=$work/prior
mkdir -p "$prior/etc/dynamic" /etc/streamprofile-service /etc/dynamic/param

# journal_run TAG: runs morvane on the prior tree, its stderr a journal
# stream; systemd itself would put that stream's device and inode in
# JOURNAL_STREAM, which systemd-cat does not do.
journal_run() {
    # shellcheck disable=SC2016
    systemd-cat --level-prefix=true -t "$1" sh -c \
        'JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec "$0" "$1"' "$tool" "$prior" || true
}

# expect_entries TAG ENTRY...: the entries of TAG, as "PRIORITY MESSAGE", in
# order. An ENTRY ending in "*" matches any message that starts with it.
expect_entries() {
    tag=$1
    shift
    # journald stores what it reads a moment later.
    i=0
    while :; do
        journalctl -D /run/log/journal -t "$tag" -o json --no-pager |
            jq -r '"\(.PRIORITY) \(.MESSAGE)"' > "$work/entries"
        [ "$(wc -l < "$work/entries")" -lt $# ] || break
        i=$((i + 1))
        [ $i -lt 50 ] || break
        sleep 0.1
    done
    echo "$tag:"
    sed 's/^/  /' "$work/entries"
    [ "$(wc -l < "$work/entries")" -eq $# ] || fail "$tag: expected $# entries"
    n=0
    while IFS= read -r got; do
        n=$((n + 1))
        eval "want=\${$n}"
        # shellcheck disable=SC2254
        case "$want" in
        *'*') case "$got" in "${want%'*'}"*) continue ;; esac ;;
        *) [ "$got" = "$want" ] && continue ;;
        esac
        fail "$tag: entry $n is \"$got\", expected \"$want\""
    done < "$work/entries"
}

printf '[S0]\nName = Quality\n[S1]\nName = Night\n' > "$prior/etc/dynamic/streamprofile.conf"
journal_run success
expect_entries success '7 migration started' '7 migration finished'

printf '[S0]\nName = Quality\n[S1]\nName = Quality\n[S2]\nName = Quality\n' > "$prior/etc/dynamic/streamprofile.conf"
journal_run duplicate
expect_entries duplicate '7 migration started' '6 discarding duplicate profile: Quality' \
    '6 discarding duplicate profile: Quality' '7 migration finished'

rm -r /etc/streamprofile-service
journal_run failed-save
expect_entries failed-save '7 migration started' '6 discarding duplicate profile: Quality' \
    '6 discarding duplicate profile: Quality' \
    "3 failed to write config '/etc/streamprofile-service/streamprofiles.conf': *"

# `journalctl -p err` shows the failure, and only the failure.
errors=$(journalctl -D /run/log/journal -t success -t duplicate -t failed-save -p err -o cat --no-pager)
case "$errors" in
"failed to write config '/etc/streamprofile-service/streamprofiles.conf': "*) ;;
*) fail "journalctl -p err shows: $errors" ;;
esac
case "$errors" in *'
'*) fail "journalctl -p err shows more than the failure: $errors" ;; esac
echo "journal_test: every message its own entry at its own priority"
