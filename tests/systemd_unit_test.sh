#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# systemd_unit_test.sh SYSTEMD_ANALYZE CMAKE BUILD_DIR
# Stages an install and checks its morvane@.service with systemd-analyze
# verify, which also looks for the Exec binaries and the man page named in
# Documentation=. Any complaint fails the test. Then enables an instance in
# the stage, as a firmware image build would.
set -eu
analyze=$1 cmake=$2 build=$3
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "systemd_unit_test: $*" >&2; exit 1; }

DESTDIR="$stage" "$cmake" --install "$build" --prefix /usr >/dev/null
unit=$(find "$stage" -name "morvane@.service")
[ -n "$unit" ] && [ -f "$unit" ] || fail "morvane@.service not installed"
grep -qx 'ExecStart=/usr/sbin/morvane %f' "$unit" || fail "ExecStart does not run the installed tool"
for line in 'ExecCondition=/usr/libexec/morvane-once check %f/etc/dynamic/streamprofile.conf' \
    'ExecStopPost=/usr/libexec/morvane-once finish'; do
    grep -qxF "$line" "$unit" || fail "missing $line"
done
[ -x "$stage/usr/libexec/morvane-once" ] || fail "morvane-once not installed"
dropin=$stage/usr/share/morvane/morvane-report.conf
grep -qxF 'ExecStartPre=/usr/libexec/morvane-once report /usr/bin/morvane-preview %f' "$dropin" ||
    fail "the report drop-in is not installed as expected"

# The instance is the escaped mount point.
[ "$(systemd-escape --path /mnt/prior)" = mnt-prior ] || fail "unexpected escaping"
[ "$(systemd-escape --unescape --path mnt-prior)" = /mnt/prior ] || fail "unexpected unescaping"

# verify resolves paths on this machine, so point them into the stage.
mkdir "$stage/check"
sed "s|^\(Exec[A-Za-z]*\)=/usr/|\1=$stage/usr/|" "$unit" > "$stage/check/morvane@mnt-prior.service"
cd "$stage/check"
out=$(MANPATH="$stage/usr/share/man" SYSTEMD_LOG_LEVEL=notice "$analyze" verify ./morvane@mnt-prior.service 2>&1) ||
    fail "verify failed: $out"
[ -z "$out" ] || fail "verify complained: $out"

# The unit with the report drop-in, merged as systemd merges a drop-in.
mkdir "$stage/check-report"
cat "$unit" "$dropin" | sed "s|\(=\)/usr/|\1$stage/usr/|g" > "$stage/check-report/morvane@mnt-prior.service"
cd "$stage/check-report"
out=$(MANPATH="$stage/usr/share/man" SYSTEMD_LOG_LEVEL=notice "$analyze" verify ./morvane@mnt-prior.service 2>&1) ||
    fail "verify with the drop-in failed: $out"
[ -z "$out" ] || fail "verify with the drop-in complained: $out"
cd "$stage/check"

# Enabling the template itself fails, since multi-user.target is no
# template; an instance is enabled by its name.
out=$(systemctl --root="$stage" enable morvane@mnt-prior.service 2>&1) || fail "enable failed: $out"
link=$stage/etc/systemd/system/multi-user.target.wants/morvane@mnt-prior.service
[ -L "$link" ] || fail "enable made no link: $out"
target=$(readlink "$link")
[ "$target" = "${unit#"$stage"}" ] || fail "the link points to $target"

# The sandbox: an exposure of at most 1.5 by systemd's own measure, below
# every one of systemd's own services, with the report drop-in too.
max_exposure=1.5
for check in check check-report; do
    cd "$stage/$check"
    out=$("$analyze" security --offline=yes ./morvane@mnt-prior.service 2>&1) || fail "security: $out"
    score=$(printf '%s\n' "$out" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
    [ -n "$score" ] || fail "security gave no exposure: $out"
    echo "systemd_unit_test: exposure of the unit${check#check}: $score"
    awk -v s="$score" -v m="$max_exposure" 'BEGIN { exit !(s <= m) }' ||
        fail "exposure $score is over $max_exposure: $(printf '%s\n' "$out" | grep '✗')"
done
