#!/bin/sh
# systemd_unit_test.sh SYSTEMD_ANALYZE CMAKE BUILD_DIR
# Stages an install and checks its morvane@.service with systemd-analyze
# verify, which also looks for the ExecStart binary and the man page named
# in Documentation=. Any complaint fails the test.
set -eu
analyze=$1 cmake=$2 build=$3
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "systemd_unit_test: $*" >&2; exit 1; }

DESTDIR="$stage" "$cmake" --install "$build" --prefix /usr >/dev/null
unit=$(find "$stage" -name "morvane@.service")
[ -n "$unit" ] && [ -f "$unit" ] || fail "morvane@.service not installed"
grep -qx 'ExecStart=/usr/sbin/morvane %f' "$unit" || fail "ExecStart does not run the installed tool"

# The instance is the escaped mount point.
[ "$(systemd-escape --path /mnt/prior)" = mnt-prior ] || fail "unexpected escaping"
[ "$(systemd-escape --unescape --path mnt-prior)" = /mnt/prior ] || fail "unexpected unescaping"

# verify resolves paths on this machine, so point them into the stage.
mkdir "$stage/check"
sed "s|^ExecStart=/usr/sbin/|ExecStart=$stage/usr/sbin/|" "$unit" > "$stage/check/morvane@mnt-prior.service"
cd "$stage/check"
out=$(MANPATH="$stage/usr/share/man" SYSTEMD_LOG_LEVEL=notice "$analyze" verify ./morvane@mnt-prior.service 2>&1) ||
    fail "verify failed: $out"
[ -z "$out" ] || fail "verify complained: $out"
