#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# boot_sequence_test.sh CMAKE BUILD_DIR [busybox]
#
# Drives the installed morvane@.service through a series of boots without a
# running systemd, the way systemd would start it: its Condition…= lines are
# evaluated by systemd-analyze condition, its StateDirectory= is created
# under /var/lib and passed as $STATE_DIRECTORY, and its Exec…= lines run in
# systemd's order (ExecCondition, ExecStartPre, ExecStart, ExecStartPost)
# with the specifiers expanded as systemd expands them, and ExecStopPost
# whatever the result, with $SERVICE_RESULT and $EXIT_STATUS. Everything runs
# in a private mount namespace over tmpfs copies of /etc, /var/lib and /mnt.
#


#
# At every boot it checks whether the migration ran, and what the output, the
# prior files and the copy kept for a rollback hold. Some boots have the
# optional report drop-in merged into the unit, as systemd merges it.
set -eu

if [ "${1:-}" != --inside ]; then
    cmake=$1 build=$2 mode=${3:-}
    . "$(dirname "$0")/namespace.sh"
    stage_install "$cmake" "$build"
    in_private_namespace boot_sequence_test any sh "$0" --inside "$stage" "$mode" "$(cd "$(dirname "$0")" && pwd)"
    exit $?
fi
stage=$2 mode=$3 tests=$4

fail() { echo "boot_sequence_test: $*" >&2; exit 1; }

installed_unit=$(find "$stage" -name 'morvane@.service')
[ -f "$installed_unit" ] || fail "morvane@.service not installed"
dropin=$(find "$stage" -name 'morvane-report.conf')
[ -f "$dropin" ] || fail "morvane-report.conf not installed"
unit=$installed_unit
libdir=$(dirname "$(find "$stage" -name 'libquarnparser.so.0')")

mount -t tmpfs tmpfs /etc
mount -t tmpfs tmpfs /var/lib
mount -t tmpfs tmpfs /mnt
work=/etc/morvane-boot
mkdir -p "$work"

if [ "$mode" = busybox ]; then
    busybox=$(command -v busybox) || fail "busybox is not installed"
    mkdir "$work/busybox"
    for applet in $(busybox --list); do ln -s "$busybox" "$work/busybox/$applet"; done
fi

! cat "$unit" "$dropin" | grep -n '%[^fiInS%]' || fail "the unit uses a specifier this test does not expand"

# The value of each "Key=" line of the unit, one a line.
unit_values() { sed -n "s/^$1=//p" "$unit"; }

# systemd's specifiers for an instance of the template: only those the unit
# may use, and any other fails the test above rather than be expanded wrongly.
expand() {
    printf '%s' "$1" | sed -e "s|%f|$path|g" -e "s|%i|$instance_sed|g" -e "s|%I|$path_sed|g" \
        -e "s|%n|morvane@$instance_sed.service|g" -e "s|%S|/var/lib|g" -e 's|%%|%|g'
}

# Runs one Exec line. Its words are split at blanks; quoting, "$" and the
# prefixes "-@+!:" would need systemd's own rules, so they fail the test.
run_exec() {
    case "$1" in *[\"\'\\\$]* | [-@+!:]*) fail "Exec line needs quoting rules this test lacks: $1" ;; esac
    set -f
    # shellcheck disable=SC2046
    set -- $(expand "$1")
    set +f
    exe=$1
    shift
    [ -e "$stage$exe" ] && exe=$stage$exe
    # An installed program named as an argument (the report's preview).
    n=$#
    while [ $n -gt 0 ]; do
        arg=$1
        shift
        case $arg in /usr/*) [ ! -e "$stage$arg" ] || arg=$stage$arg ;; esac
        set -- "$@" "$arg"
        n=$((n - 1))
    done
    case "$exe" in
    */morvane-once)
        if [ "$mode" = busybox ]; then
            PATH=$shadow:$work/busybox LD_LIBRARY_PATH=$libdir STATE_DIRECTORY=$state_directory \
                SERVICE_RESULT=$service_result EXIT_STATUS=$exit_status "$exe" "$@"
        else
            PATH=$shadow:$PATH LD_LIBRARY_PATH=$libdir STATE_DIRECTORY=$state_directory \
                SERVICE_RESULT=$service_result EXIT_STATUS=$exit_status "$exe" "$@"
        fi
        ;;
    *) LD_LIBRARY_PATH=$libdir STATE_DIRECTORY=$state_directory "$exe" "$@" ;;
    esac
}

# Tools placed before the others on morvane-once's PATH, to break one.
shadow=$work/shadow
mkdir -p "$shadow"
service_result=success exit_status=0

# boot INSTANCE [cut]: starts morvane@INSTANCE.service once. Sets $outcome
# to "condition" (skipped by the Condition…= lines), "skipped" (by
# ExecCondition), "failed" or "migrated", and leaves the unit's stderr in
# $work/err. With "cut", the power goes right after ExecStart and its Post.
boot() {
    instance=$1 cut=${2:-}
    path=$(systemd-escape --unescape --path "$instance")
    instance_sed=$(printf '%s' "$instance" | sed 's/[\\|&]/\\&/g')
    path_sed=$(printf '%s' "$path" | sed 's/[\\|&]/\\&/g')
    : > "$work/err"

    # One argument a condition, as systemd-analyze wants them.
    grep '^Condition[A-Za-z]*=' "$unit" > "$work/conditions" || true
    while IFS= read -r line; do expand "$line"; echo; done < "$work/conditions" > "$work/expanded"
    if [ -s "$work/expanded" ] &&
        ! xargs -d '\n' systemd-analyze condition < "$work/expanded" >/dev/null 2>&1; then
        outcome=condition
        return
    fi

    # systemd creates each StateDirectory= below /var/lib before it runs
    # any Exec line, and lists them in $STATE_DIRECTORY.
    state_directory=
    for dir in $(unit_values StateDirectory); do
        dir=/var/lib/$(expand "$dir")
        mkdir -p -m 0755 "$dir"
        state_directory=${state_directory:+$state_directory:}$dir
    done

    outcome=migrated service_result=success exit_status=0
    run_lines ExecCondition
    [ "$outcome" != migrated ] || run_lines ExecStartPre ExecStart ExecStartPost
    # A power cut right after the start: nothing more runs.
    [ "$cut" = cut ] && return
    run_lines ExecStopPost
}

# run_lines KEY...: runs the unit's Exec lines of each KEY in turn, as long
# as $outcome stays "migrated"; ExecStopPost's failure fails the unit.
run_lines() {
    for key in "$@"; do
        unit_values $key > "$work/lines"
        while IFS= read -r line; do
            set +e
            run_exec "$line" 2>>"$work/err"
            status=$?
            set -e
            [ $status -eq 0 ] && continue
            if [ $key = ExecStopPost ]; then
                outcome=failed
            elif [ $key = ExecCondition ]; then
                case $status in
                # 126, 127: the shell could not run it, which systemd would fail.
                126 | 127 | 255) outcome=failed ;;
                *) outcome=skipped ;;
                esac
            else
                outcome=failed
            fi
            service_result=exit-code exit_status=$status
            [ $key = ExecStopPost ] || return 0
        done < "$work/lines"
    done
}

# expect_boot INSTANCE OUTCOME: one boot, which must end as OUTCOME.
boot_number=0
expect_boot() {
    boot_number=$((boot_number + 1))
    boot "$1" "${3:-}"
    echo "boot $boot_number, morvane@$1.service: $outcome${2:+ (expected $2)}; stderr: $(cat "$work/err")"
    [ "$outcome" = "$2" ] || fail "boot $boot_number: expected $2, got $outcome"
}

# expect_file PATH TEXT | expect_file PATH --absent
expect_file() {
    if [ "$2" = --absent ]; then
        [ ! -e "$1" ] || fail "boot $boot_number: $1 should be absent, holds: $(cat "$1")"
    else
        [ -f "$1" ] || fail "boot $boot_number: $1 is missing"
        printf '%s' "$2" > "$work/expected"
        cmp -s "$1" "$work/expected" || fail "boot $boot_number: $1 holds: $(cat "$1"), expected: $2"
    fi
}

# expect_err TEXT | expect_err --not TEXT: the boot's stderr holds TEXT, or not.
expect_err() {
    if [ "$1" = --not ]; then
        ! grep -qF -- "$2" "$work/err" || fail "boot $boot_number: stderr should not hold: $2"
    else
        grep -qF -- "$1" "$work/err" || fail "boot $boot_number: stderr lacks: $1"
    fi
}

output=/etc/streamprofile-service/streamprofiles.conf
vostel1=/etc/dynamic/streamprofile.conf
vostel2=/etc/dynamic/param/streamprofile.conf
vostel1_text='[vostel]
Name=first
'
vostel2_text='[vostel]
Name=second
'

vostel_files() {
    mkdir -p /etc/dynamic/param
    printf '%s' "$vostel1_text" > "$vostel1"
    printf '%s' "$vostel2_text" > "$vostel2"
}

# The prior root at /mnt/prior, read-only as on a device.
prior_text='[S0]
Name = Quality
[S1]
Name = Quality
[S2]
Name = Night
'
migrated_text='[S0]
Name=Quality

[S2]
Name=Night
'
prior_rewritten='[P0]
Name = Day
Description = rewritten after a rollback
'
rewritten_text='[P0]
Name=Day
Description=rewritten after a rollback
'
# prior_root NAME TEXT: a read-only prior root at /mnt/NAME holding TEXT.
prior_root() {
    mkdir -p "/mnt/$1-rw/etc/dynamic" "/mnt/$1"
    printf '%s' "$2" > "/mnt/$1-rw/etc/dynamic/streamprofile.conf"
    mountpoint -q "/mnt/$1" && return
    mount --bind "/mnt/$1-rw" "/mnt/$1"
    mount -o remount,bind,ro "/mnt/$1"
}
prior_root prior "$prior_text"
prior=/mnt/prior/etc/dynamic/streamprofile.conf
state=/var/lib/morvane

# 1. The new firmware lacks the service's directory: the save fails, nothing
# is recorded and no copy is kept.
vostel_files
expect_boot mnt-prior failed
expect_file "$output" --absent
expect_file "$vostel1" "$vostel1_text"
expect_file "$prior" "$prior_text"
expect_file "$state/mnt-prior/migrated" --absent
expect_file "$state/mnt-prior/backup" --absent
expect_file "$state/mnt-prior/backup.new" --absent

# 2. Fixed: the next boot retries, and migrates; the vostel files it removed
# are kept for a rollback.
mkdir /etc/streamprofile-service
expect_boot mnt-prior migrated
expect_file "$output" "$migrated_text"
expect_file "$vostel1" --absent
expect_file "$vostel2" --absent
expect_file "$prior" "$prior_text"
expect_file "$state/mnt-prior/backup$vostel1" "$vostel1_text"
expect_file "$state/mnt-prior/backup$vostel2" "$vostel2_text"
expect_file "$state/mnt-prior/pending" --absent

# 3, 4. The user edits a profile; two more boots leave the edit alone.
edited_text=$(sed 's/^Name=Night$/Name=Night, edited/' "$output")
printf '%s\n' "$edited_text" > "$output"
expect_boot mnt-prior skipped
expect_file "$output" "$edited_text
"
expect_boot mnt-prior skipped
expect_file "$output" "$edited_text
"

# 5, 6. A rollback writes the prior file anew with other profiles: the next
# boot migrates it, once. It found no vostel file to copy, so the copy of
# the files the first migration removed stays.
printf '%s' "$prior_rewritten" > /mnt/prior-rw/etc/dynamic/streamprofile.conf
expect_boot mnt-prior migrated
expect_file "$output" "$rewritten_text"
expect_file "$state/mnt-prior/backup$vostel1" "$vostel1_text"
expect_boot mnt-prior skipped
expect_file "$output" "$rewritten_text"

# 7. An instance whose prior root is not mounted: the conditions.
expect_boot mnt-elsewhere condition

# 8-10. The running system as its own prior firmware ("/"): migrated, the
# file removed, and then the conditions keep the unit from running; a file
# written anew is migrated again.
rm -f "$output"
mkdir -p /etc/dynamic/param
printf '%s' "$prior_text" > "$vostel1"
expect_boot - migrated
expect_file "$output" "$migrated_text"
expect_file "$vostel1" --absent
expect_file "$state/-/backup$vostel1" "$prior_text"
expect_boot - condition
printf '%s' "$prior_rewritten" > "$vostel1"
expect_boot - migrated
expect_file "$output" "$rewritten_text"
expect_file "$vostel1" --absent
expect_file "$state/-/backup$vostel1" "$prior_rewritten"

# 11-14. A failure after the save: the second vostel file cannot be removed.
# The output stands, so no later boot converts again over the user's edit;
# the boots only retry the removal, failing visibly until it works.
prior_root prior2 "$prior_text"
vostel_files
rm "$vostel2"
mkdir "$vostel2"
expect_boot mnt-prior2 failed
expect_err "<3>failed to delete vostel config '$vostel2'"
expect_err "<3>morvane-once: the new output was written but the migration did not finish"
expect_file "$output" "$migrated_text"
expect_file "$vostel1" --absent
expect_file "$state/mnt-prior2/backup$vostel1" "$vostel1_text"
printf '%s\n' "$edited_text" > "$output"
expect_boot mnt-prior2 failed
expect_err "<3>morvane-once: failed to delete vostel config '$vostel2' of the earlier migration"
expect_err --not "migration started"
expect_file "$output" "$edited_text
"
rmdir "$vostel2"
expect_boot mnt-prior2 skipped
expect_err "<6>morvane-once: removed the vostel files of the earlier migration"
expect_file "$output" "$edited_text
"
expect_file "$state/mnt-prior2/incomplete" --absent
expect_boot mnt-prior2 skipped
expect_err "was migrated before"
expect_file "$output" "$edited_text
"

# 15-18. The same on the "/" instance, whose prior file is the first vostel
# file: once that is gone, the removal still left to do starts the unit.
mkdir -p /etc/dynamic/param
printf '%s' "$prior_text" > "$vostel1"
mkdir "$vostel2"
expect_boot - failed
expect_file "$output" "$migrated_text"
expect_file "$vostel1" --absent
expect_file "$state/-/backup$vostel1" "$prior_text"
expect_boot - failed
expect_err "of the earlier migration"
expect_err --not "migration started"
rmdir "$vostel2"
expect_boot - skipped
expect_err "<6>morvane-once: removed the vostel files of the earlier migration"
expect_boot - condition

# 19-21. Helpers that cannot do their job fail the unit before morvane runs:
# a state directory that cannot be written. The helper runs no tool: one
# that fails on PATH (as a busybox without the sha256sum applet) changes
# nothing. A record that cannot be read is no record: the prior file is
# converted again.
prior_root prior3 "$prior_rewritten"
vostel_files
printf '#!/bin/sh\necho "sha256sum: applet not found" >&2\nexit 127\n' > "$shadow/sha256sum"
chmod +x "$shadow/sha256sum"
mkdir -p "$state/mnt-prior3/migrated"
expect_boot mnt-prior3 migrated
expect_err "<4>morvane-once: cannot read $state/mnt-prior3/migrated, converting again"
expect_file "$output" "$rewritten_text"
expect_file "$vostel1" --absent
[ -f "$state/mnt-prior3/migrated" ] || fail "boot $boot_number: no record written over the unreadable one"
expect_boot mnt-prior3 skipped
rm -f "$state/mnt-prior3/migrated" "$shadow/sha256sum"
vostel_files
mount --bind -o ro "$state/mnt-prior3" "$state/mnt-prior3"
mount -o remount,bind,ro "$state/mnt-prior3"
expect_boot mnt-prior3 failed
expect_err "<3>morvane-once: cannot create $state/mnt-prior3/backup.new"
expect_err --not "migration started"
expect_file "$output" "$rewritten_text"
expect_file "$vostel1" "$vostel1_text"
umount "$state/mnt-prior3"

# 22-27. A power cut after the check noted the run and before the unit
# recorded its end. What the output holds then tells nothing: GLib renames
# its new file into place before morvane syncs it, so after the cut it can be
# empty or torn. The next boot converts again, and never only removes the
# vostel files.
expect_boot mnt-prior3 migrated cut
[ -s "$state/mnt-prior3/pending" ] || fail "boot $boot_number: the cut left nothing pending"
expect_file "$state/mnt-prior3/migrated" --absent
# What the disk can hold after the cut: the rename, but not the data, and
# the vostel files, which morvane removes only after its sync.
: > "$output"
vostel_files
expect_boot mnt-prior3 migrated
expect_err "migration started"
expect_file "$output" "$rewritten_text"
expect_file "$vostel1" --absent
expect_file "$vostel2" --absent
expect_file "$state/mnt-prior3/pending" --absent
expect_file "$state/mnt-prior3/backup$vostel1" "$vostel1_text"
expect_boot mnt-prior3 skipped
# A record torn by a power cut is a run whose end is unknown, not an error
# for ever: converted again, as after any cut.
rm "$state/mnt-prior3/migrated"
vostel_files
expect_boot mnt-prior3 migrated cut
: > "$state/mnt-prior3/pending"
expect_boot mnt-prior3 migrated
expect_err "<4>morvane-once: cannot read $state/mnt-prior3/pending; taking its run for one cut short"
expect_err --not "<3>"
expect_file "$output" "$rewritten_text"
expect_file "$vostel1" --absent
expect_file "$state/mnt-prior3/pending" --absent
expect_boot mnt-prior3 skipped
# GLib's temporary file from a cut during a save goes, through a resumed run
# too; the files that were beside the output before the run stay, those
# named as GLib names its own among them.
rm "$state/mnt-prior3/migrated"
vostel_files
for name in orig my-old backup orig42 rpmnew ORIG42; do printf 'mine: %s' $name > "$output.$name"; done
expect_boot mnt-prior3 migrated cut
printf 'torn' > "$output.AB3DE9"
expect_boot mnt-prior3 migrated cut
printf 'torn' > "$output.CD4EF0"
expect_boot mnt-prior3 migrated
expect_err --not "<3>"
expect_file "$output" "$rewritten_text"
expect_file "$output.AB3DE9" --absent
expect_file "$output.CD4EF0" --absent
for name in orig my-old backup orig42 rpmnew ORIG42; do expect_file "$output.$name" "mine: $name"; done
expect_file "$vostel1" --absent
expect_file "$state/mnt-prior3/pending" --absent
# With no run pending, every name beside the output is someone else's.
printf 'mine too' > "$output.EF5GH1"
rm "$state/mnt-prior3/migrated"
vostel_files
expect_boot mnt-prior3 migrated
for name in orig my-old backup orig42 rpmnew ORIG42; do expect_file "$output.$name" "mine: $name"; done
expect_file "$output.EF5GH1" "mine too"
expect_boot mnt-prior3 skipped
for name in orig my-old backup orig42 rpmnew ORIG42 EF5GH1; do rm "$output.$name"; done

# A rollback: the device boots the prior firmware, which needs the
# files the migration removed. restore puts them back byte for byte, and the
# next boot of the new firmware migrates them again.
rm -f "$output"
mkdir -p /etc/dynamic/param
printf '[R0]\nName = Rollback\n' > "$vostel1"
printf '\001binary\377 second\n' > "$vostel2"
cp "$vostel1" "$work/vostel1.before"
cp "$vostel2" "$work/vostel2.before"
expect_boot - migrated
expect_file "$vostel1" --absent
expect_file "$vostel2" --absent
set +e
if [ "$mode" = busybox ]; then
    PATH=$work/busybox STATE_DIRECTORY=$state/- "$stage/usr/libexec/morvane-once" restore 2> "$work/err"
else
    STATE_DIRECTORY=$state/- "$stage/usr/libexec/morvane-once" restore 2> "$work/err"
fi
status=$?
set -e
echo "restore: status $status; stderr: $(cat "$work/err")"
[ $status -eq 0 ] || fail "restore failed"
cmp "$vostel1" "$work/vostel1.before" || fail "restore: $vostel1 differs"
cmp "$vostel2" "$work/vostel2.before" || fail "restore: $vostel2 differs"
printf 'edited on the new firmware\n' > "$output"
expect_boot - migrated
expect_file "$output" '[R0]
Name=Rollback
'
expect_file "$vostel1" --absent

# A power cut on the "/" instance after morvane removed the prior file (its
# first vostel file): the next boot finishes the removals and records the
# migration as the uninterrupted run would have. Then a rollback by hand, as
# morvane(8) documents it, and the same upgrade again with nothing changed:
# the user's edit of the output stays, as on a device that was never cut.
rm -f "$output"
printf '[H0]\nName = By hand\n' > "$vostel1"
printf '[vostel]\nName=second, by hand\n' > "$vostel2"
expect_boot - migrated cut
expect_file "$vostel1" --absent
[ -s "$state/-/pending" ] || fail "boot $boot_number: the cut left nothing pending"
expect_boot - skipped
expect_err "<6>morvane-once: removed the vostel files of the earlier migration"
expect_file "$state/-/pending" --absent
expect_file "$state/-/migrated" "$(printf '[H0]\nName = By hand\n' | sha256sum)
"
expect_file "$state/-/backup$vostel1" '[H0]
Name = By hand
'
expect_boot - condition
printf '[H0]\nName=By hand, edited\n' > "$output"
cp -p "$state/-/backup/etc/dynamic/streamprofile.conf" /etc/dynamic/
cp -p "$state/-/backup/etc/dynamic/param/streamprofile.conf" /etc/dynamic/param/
expect_boot - skipped
expect_err "was migrated before"
expect_file "$output" '[H0]
Name=By hand, edited
'
rm -f "$vostel1" "$vostel2"

# The report drop-in: the preview's JSON report is kept in the state
# directory; a report that cannot be made does not stop the migration.
unit=$work/with-report.service
cat "$installed_unit" "$dropin" > "$unit"
prior_root prior4 "$prior_text"
expect_boot mnt-prior4 migrated
expect_file "$output" "$migrated_text"
jq -e '.status == "migrates"' "$state/mnt-prior4/report.json" >/dev/null ||
    fail "boot $boot_number: report.json: $(cat "$state/mnt-prior4/report.json")"
# The installed schema holds for the report kept on the device.
faults=$(/usr/bin/python3 "$tests/validate_report.py" "$stage/usr/share/morvane/report.schema.json" \
    "$state/mnt-prior4/report.json") || fail "boot $boot_number: report.json against the schema: $faults"
sed 's|morvane-preview|morvane-preview-missing|' "$work/with-report.service" > "$work/broken-report.service"
unit=$work/broken-report.service
prior_root prior5 "$prior_rewritten"
expect_boot mnt-prior5 migrated
expect_err "<4>morvane-once: no migration report"
expect_file "$output" "$rewritten_text"
expect_file "$state/mnt-prior5/report.json" --absent
# A state directory with no room for the report (a small tmpfs): the
# preview says it could not write it, and the earlier report stays whole.
unit=$work/with-report.service
i=0
while [ $i -lt 400 ]; do printf '[P%d]\nName = same\nDescription = %0120d\n' $i $i; i=$((i + 1)); done > "$work/big.conf"
prior_root prior6 "$(cat "$work/big.conf")"
mkdir -p "$state/mnt-prior6"
mount -t tmpfs -o size=256k tmpfs "$state/mnt-prior6"
printf '{"earlier": "report"}\n' > "$state/mnt-prior6/report.json"
dd if=/dev/zero of="$state/mnt-prior6/filler" bs=4k 2>/dev/null || true
truncate -s -64k "$state/mnt-prior6/filler"
expect_boot mnt-prior6 migrated
expect_err "<4>morvane-once: no migration report: $stage/usr/bin/morvane-preview exited with 4"
expect_err "the earlier report stays in $state/mnt-prior6/report.json"
expect_file "$state/mnt-prior6/report.json" '{"earlier": "report"}
'
expect_file "$state/mnt-prior6/report.json.new" --absent
umount "$state/mnt-prior6"
unit=$installed_unit

echo "boot_sequence_test: all $boot_number boots as expected"
