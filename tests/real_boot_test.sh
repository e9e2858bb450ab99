#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# real_boot_test.sh CMAKE BUILD_DIR SOURCE_DIR
#
# The installed unit, sandbox and all, under a real systemd: a minimal Debian
# root (tests/debian_root.sh) with the build installed into it, booted with
# systemd-nspawn, systemd as PID 1. A unit of the test's powers the
# container off once the migration units have run, so that each boot ends by
# itself. Each boot's journal is kept and read with journalctl -o json.
#
# The boots: a prior file that does not load (the unit fails, each message
# its own entry at priority 3, nothing removed, the next boot tries again);
# the first migration (the output is morvane's own, with its mode and owner,
# both vostel files gone, each message at 7 or 6); a boot that does not run
# it again; a user's edit that a later boot keeps; morvane-once restore from
# a shell in the container, and the migration again; the "/" instance; the
# report drop-in, whose report validates against the schema; and the
# container killed (SIGKILL to its PID 1) after the check, after morvane and
# after the finish, each booted again until it converges with nothing lost.
#
# Needs root and systemd-nspawn. Skips (77) where the machine cannot boot a
# container, or fails under MORVANE_E2E_REQUIRED.
set -eu

test_name=real_boot_test
. "$(dirname "$0")/fail_skip.sh"

cmake=$1 build=$2 source=$3
tests=$source/tests
[ "$(id -u)" -eq 0 ] || skip "needs root to boot a container"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed (systemd-container)"
command -v journalctl >/dev/null && command -v jq >/dev/null || fail "needs journalctl and jq"
. "$tests/debian_root.sh"
debian_root tarball || skip "no Debian root to boot: debootstrap needs the mirror"

work=$(mktemp -d)
nspawn_pid=
cleanup() {
    [ -z "$nspawn_pid" ] || kill -KILL "$nspawn_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
root=$work/root
mkdir "$root"
tar -C "$root" -xf "$tarball"
DESTDIR=$root "$cmake" --install "$build" --prefix /usr >/dev/null
# A container that cannot start at all is the machine's limit, not a fault.
out=$(systemd-nspawn --register=no --keep-unit -q -D "$root" /bin/true 2>&1) || skip "cannot start a container: $out"

started=$(date +%s)
output=/etc/streamprofile-service/streamprofiles.conf
vostel1=/etc/dynamic/streamprofile.conf
vostel2=/etc/dynamic/param/streamprofile.conf
state=/var/lib/morvane

# The prior roots, mounted read-only into the container as on a device.
prior_text='[S0]
Name = Quality
Description = the first
[S1]
Name = Quality
[S2]
Name = Night
'
mkdir -p "$work/prior/etc/dynamic" "$work/broken/etc/dynamic"
printf '%s' "$prior_text" > "$work/prior/etc/dynamic/streamprofile.conf"
cp "$source/examples/broken.conf" "$work/broken/etc/dynamic/streamprofile.conf"
# What morvane itself makes of it: the preview's stdout is those bytes.
"$build/morvane-preview" "$work/prior" > "$work/expected.conf" 2>/dev/null || fail "the preview failed"

vostel_files() {
    mkdir -p "$root/etc/dynamic/param" "$root/etc/streamprofile-service"
    printf '[vostel]\nName=first\n' > "$root$vostel1"
    printf '\001binary\377 second\n' > "$root$vostel2"
    cp "$root$vostel1" "$work/vostel1.orig"
    cp "$root$vostel2" "$work/vostel2.orig"
}

# Powers the container off once every migration unit has run.
cat > "$root/etc/systemd/system/test-poweroff.service" <<'EOF'
[Unit]
Description=Power off once the migration has run
After=basic.target morvane@mnt-prior.service morvane@mnt-broken.service morvane@-.service
[Service]
Type=oneshot
# Straight to PID 1: the way through logind waits 25 s for D-Bus in a
# container.
ExecStart=/bin/systemctl --no-block --job-mode=replace-irreversibly start poweroff.target
[Install]
WantedBy=multi-user.target
EOF
systemctl --root="$root" enable test-poweroff.service >/dev/null 2>&1 || fail "cannot enable the power-off unit"
rm -f "$root/etc/machine-id"
printf 'uninitialized\n' > "$root/etc/machine-id"

enable() { systemctl --root="$root" enable "$1" >/dev/null 2>&1 || fail "cannot enable $1"; }
disable() { systemctl --root="$root" disable "$1" >/dev/null 2>&1 || fail "cannot disable $1"; }

nspawn() {
    systemd-nspawn --register=no --keep-unit -q -D "$root" \
        --bind-ro="$work/prior:/mnt/prior" --bind-ro="$work/broken:/mnt/broken" "$@"
}

# boot NAME: boots the container until it powers itself off; its journal is
# then in $work/journal.NAME.
boot_number=0
boot() {
    boot_number=$((boot_number + 1))
    rm -rf "$root/var/log/journal"
    mkdir -p "$root/var/log/journal"
    timeout 180 systemd-nspawn --register=no --keep-unit -q -D "$root" \
        --bind-ro="$work/prior:/mnt/prior" --bind-ro="$work/broken:/mnt/broken" -b \
        > "$work/console.$1" 2>&1 || fail "boot $1 did not end by itself: $(tail -n 20 "$work/console.$1")"
    rm -rf "$work/journal.$1"
    mv "$root/var/log/journal" "$work/journal.$1"
    echo "real_boot_test: boot $boot_number ($1): $(journal "$1" morvane@mnt-prior.service morvane@mnt-broken.service \
        morvane@-.service | tr '\t\n' ' ;')"
}

# journal NAME UNIT...: the boot's entries of the units, "PRIORITY\tMESSAGE".
journal() {
    name=$1
    shift
    for unit in "$@"; do
        journalctl -D "$work/journal.$name" -o json --no-pager _SYSTEMD_UNIT="$unit" 2>/dev/null |
            jq -r 'select(.MESSAGE | type == "string") | [.PRIORITY, .MESSAGE] | @tsv'
    done
}

# expect_entry NAME UNIT "PRIORITY\tMESSAGE": that entry is in the journal.
expect_entry() {
    journal "$1" "$2" | grep -qxF "$3" || fail "boot $1: no journal entry '$3' of $2; it holds: $(journal "$1" "$2")"
}
expect_no_entry() {
    ! journal "$1" "$2" | grep -qF "$3" || fail "boot $1: $2 should not have logged '$3'"
}
expect_unit() {
    result=$(journalctl -D "$work/journal.$1" -o json --no-pager UNIT="$2" 2>/dev/null |
        jq -r 'select(.MESSAGE | type == "string") | .MESSAGE' | grep -E 'Failed with result|Deactivated successfully|Finished|skipped' | tail -n 1)
    case $result in *"$3"*) ;; *) fail "boot $1: $2 should be $3, systemd said: $result" ;; esac
}

expect_same() { cmp -s "$1" "$2" || fail "$3: $(od -c "$1" | head -n 5)"; }
expect_gone() { [ ! -e "$root$1" ] || fail "$2: $1 is still there"; }
expect_vostels_intact() {
    expect_same "$root$vostel1" "$work/vostel1.orig" "$1: $vostel1 changed"
    expect_same "$root$vostel2" "$work/vostel2.orig" "$1: $vostel2 changed"
}
expect_migrated() {
    expect_same "$root$output" "$work/expected.conf" "$1: the output is not morvane's"
    expect_gone "$vostel1" "$1"
    expect_gone "$vostel2" "$1"
    [ "$(stat -c '%a %U:%G' "$root$output")" = "644 root:root" ] ||
        fail "$1: the output has mode and owner $(stat -c '%a %U:%G' "$root$output")"
}

# 1, 2. A prior file that does not load: the unit fails, every message at
# priority 3, nothing removed; the next boot tries again.
vostel_files
enable morvane@mnt-broken.service
boot broken
expect_entry broken morvane@mnt-broken.service "3	could not open file '/mnt/broken/etc/dynamic/streamprofile.conf'"
expect_entry broken morvane@mnt-broken.service "3	migration failed, could not migrate to keyfile"
expect_entry broken morvane@mnt-broken.service "7	migration started"
expect_unit broken morvane@mnt-broken.service "Failed with result"
expect_vostels_intact broken
expect_gone "$output" broken
boot broken-again
expect_entry broken-again morvane@mnt-broken.service "7	migration started"
expect_entry broken-again morvane@mnt-broken.service "3	migration failed, could not migrate to keyfile"
expect_vostels_intact broken-again
disable morvane@mnt-broken.service

# 3. The first migration, under the sandbox, which a probe of the test's
# finds in force: the unit writes nowhere else in /etc or /var/lib.
enable morvane@mnt-prior.service
mkdir -p "$root/etc/systemd/system/morvane@.service.d"
cat > "$root/etc/systemd/system/morvane@.service.d/probe.conf" <<'EOF'
[Service]
ExecStartPre=-/bin/sh -c 'echo > /etc/sandbox-probe'
ExecStartPre=-/bin/sh -c 'echo > /var/lib/sandbox-probe'
EOF
boot first
rm "$root/etc/systemd/system/morvane@.service.d/probe.conf"
expect_gone /etc/sandbox-probe "first: the sandbox let the unit write /etc"
expect_gone /var/lib/sandbox-probe "first: the sandbox let the unit write /var/lib"
expect_entry first morvane@mnt-prior.service "7	migration started"
expect_entry first morvane@mnt-prior.service "6	discarding duplicate profile: Quality"
expect_entry first morvane@mnt-prior.service "7	migration finished"
expect_unit first morvane@mnt-prior.service "Finished"
expect_migrated first
expect_same "$root$state/mnt-prior/backup$vostel1" "$work/vostel1.orig" "first: the copy of $vostel1"
expect_same "$root$state/mnt-prior/backup$vostel2" "$work/vostel2.orig" "first: the copy of $vostel2"

# 4. Not again.
boot second
expect_entry second morvane@mnt-prior.service "6	/mnt/prior/etc/dynamic/streamprofile.conf was migrated before, not migrating it again"
expect_no_entry second morvane@mnt-prior.service "migration started"

# 5. A user's edit survives a later boot.
sed 's/^Name=Night$/Name=Night, edited/' "$root$output" > "$work/edited.conf"
cp "$work/edited.conf" "$root$output"
boot edited
expect_same "$root$output" "$work/edited.conf" "edited: the edit is gone"

# 6, 7. A rollback: restore from a shell in the container puts the vostel
# files back byte for byte, and the next boot migrates them again.
out=$(nspawn /bin/sh -c 'STATE_DIRECTORY=/var/lib/morvane/mnt-prior /usr/libexec/morvane-once restore' 2>&1) ||
    fail "restore: $out"
expect_vostels_intact restore
boot after-restore
expect_entry after-restore morvane@mnt-prior.service "7	migration finished"
expect_migrated after-restore
disable morvane@mnt-prior.service

# 8, 9. The "/" instance: the running system's own prior file.
printf '%s' "$prior_text" > "$root$vostel1"
printf 'second\n' > "$root$vostel2"
rm -f "$root$output"
enable morvane@-.service
boot root-instance
expect_entry root-instance morvane@-.service "7	migration finished"
expect_same "$root$output" "$work/expected.conf" "root-instance: the output is not morvane's"
expect_gone "$vostel1" root-instance
expect_gone "$vostel2" root-instance
boot root-instance-again
expect_no_entry root-instance-again morvane@-.service "migration started"
disable morvane@-.service

# 10. The report drop-in, sandboxed too: its report validates.
ln -sf /usr/share/morvane/morvane-report.conf "$root/etc/systemd/system/morvane@.service.d/report.conf"
rm -rf "${root:?}$state/mnt-prior" "$root$output"
vostel_files
enable morvane@mnt-prior.service
boot report
expect_migrated report
[ -s "$root$state/mnt-prior/report.json" ] || fail "report: no report.json"
faults=$(python3 "$tests/validate_report.py" "$root/usr/share/morvane/report.schema.json" \
    "$root$state/mnt-prior/report.json") || fail "report: report.json against the schema: $faults"
rm "$root/etc/systemd/system/morvane@.service.d/report.conf"

# 11. Killed: SIGKILL to the container's PID 1 while the unit is paused after
# the check, after morvane, and after the finish. Nothing is lost, and the
# next boots converge.
for point in ExecStartPre ExecStartPost ExecStopPost; do
    rm -rf "${root:?}$state/mnt-prior" "$root$output"
    vostel_files
    cat > "$root/etc/systemd/system/morvane@.service.d/pause.conf" <<EOF
[Service]
$point=/bin/sh -c 'echo > "\$STATE_DIRECTORY/paused"; exec sleep 600'
EOF
    rm -rf "$root/var/log/journal"
    mkdir -p "$root/var/log/journal"
    systemd-nspawn --register=no --keep-unit -q -D "$root" \
        --bind-ro="$work/prior:/mnt/prior" --bind-ro="$work/broken:/mnt/broken" -b > "$work/console.kill" 2>&1 &
    nspawn_pid=$!
    waited=0
    while [ ! -e "$root$state/mnt-prior/paused" ]; do
        [ $waited -lt 600 ] || fail "killed at $point: the unit never reached it: $(tail -n 20 "$work/console.kill")"
        sleep 0.1
        waited=$((waited + 1))
    done
    init=$(pgrep -P "$nspawn_pid" | head -n 1)
    [ -n "$init" ] || fail "killed at $point: no PID 1 below systemd-nspawn"
    kill -KILL "$init"
    wait "$nspawn_pid" || true
    nspawn_pid=
    rm -f "$root$state/mnt-prior/paused" "$root/etc/systemd/system/morvane@.service.d/pause.conf"
    # What the kill left: the vostel files, or the complete output.
    if ! { cmp -s "$root$vostel1" "$work/vostel1.orig" && cmp -s "$root$vostel2" "$work/vostel2.orig"; }; then
        expect_same "$root$output" "$work/expected.conf" "killed at $point: a vostel file is gone, the output incomplete"
    fi
    boot "killed-$point"
    expect_migrated "killed-$point"
    boot "killed-$point-again"
    expect_no_entry "killed-$point-again" morvane@mnt-prior.service "migration started"
    expect_same "$root$state/mnt-prior/backup$vostel1" "$work/vostel1.orig" "killed at $point: the copy of $vostel1"
done

echo "real_boot_test: all $boot_number boots as expected, in $(($(date +%s) - started)) s"
