#!/bin/sh
# boot_sequence_test.sh CMAKE BUILD_DIR [busybox]
#
# Drives the installed morvane@.service through a series of boots without a
# running systemd, the way systemd would start it: its Condition…= lines are
# evaluated by systemd-analyze condition, its StateDirectory= is created
# under /var/lib and passed as $STATE_DIRECTORY, and its Exec…= lines run in
# systemd's order (ExecCondition, ExecStartPre, ExecStart, ExecStartPost)
# with the specifiers expanded as systemd expands them. Everything runs in a
# private mount namespace over tmpfs copies of /etc, /var/lib and /mnt.
#
# With "busybox", the unit's helper runs under busybox sh with nothing but
# busybox applets on PATH, as on a minimal device.
#
# At every boot it checks whether the migration ran, and what the output and
# the prior files hold.
set -eu

if [ "${1:-}" != --inside ]; then
    cmake=$1 build=$2 mode=${3:-}
    stage=$(mktemp -d)
    trap 'rm -rf "$stage"' EXIT
    DESTDIR="$stage" "$cmake" --install "$build" --prefix /usr >/dev/null
    . "$(dirname "$0")/namespace.sh"
    in_private_namespace boot_sequence_test any sh "$0" --inside "$stage" "$mode"
    exit $?
fi
stage=$2 mode=$3

fail() { echo "boot_sequence_test: $*" >&2; exit 1; }

unit=$(find "$stage" -name 'morvane@.service')
[ -f "$unit" ] || fail "morvane@.service not installed"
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

! grep -n '%[^fiIn%]' "$unit" || fail "the unit uses a specifier this test does not expand"

# The value of each "Key=" line of the unit, one a line.
unit_values() { sed -n "s/^$1=//p" "$unit"; }

# systemd's specifiers for an instance of the template: only those the unit
# may use, and any other fails the test above rather than be expanded wrongly.
expand() {
    printf '%s' "$1" | sed -e "s|%f|$path|g" -e "s|%i|$instance_sed|g" -e "s|%I|$path_sed|g" \
        -e "s|%n|morvane@$instance_sed.service|g" -e 's|%%|%|g'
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
    case "$exe" in
    */morvane-once)
        if [ "$mode" = busybox ]; then
            PATH=$work/busybox STATE_DIRECTORY=$state_directory "$busybox" sh "$exe" "$@"
        else
            STATE_DIRECTORY=$state_directory "$exe" "$@"
        fi
        ;;
    *) LD_LIBRARY_PATH=$libdir STATE_DIRECTORY=$state_directory "$exe" "$@" ;;
    esac
}

# boot INSTANCE: starts morvane@INSTANCE.service once. Sets $outcome to
# "condition" (skipped by a Condition…= line), "skipped" (by ExecCondition),
# "failed" or "migrated", and leaves morvane's stderr in $work/err.
boot() {
    instance=$1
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

    outcome=migrated
    unit_values ExecCondition > "$work/lines"
    while IFS= read -r line; do
        set +e
        run_exec "$line" 2>>"$work/err"
        status=$?
        set -e
        case $status in
        0) ;;
        # 126, 127: the shell could not run it, which systemd would fail.
        126 | 127 | 255) outcome=failed; return ;;
        *) outcome=skipped; return ;;
        esac
    done < "$work/lines"
    for key in ExecStartPre ExecStart ExecStartPost; do
        unit_values $key > "$work/lines"
        while IFS= read -r line; do
            if ! run_exec "$line" 2>>"$work/err"; then
                outcome=failed
                return
            fi
        done < "$work/lines"
    done
}

# expect_boot INSTANCE OUTCOME: one boot, which must end as OUTCOME.
boot_number=0
expect_boot() {
    boot_number=$((boot_number + 1))
    boot "$1"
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

output=/etc/streamprofile-service/streamprofiles.conf
vostel1=/etc/dynamic/streamprofile.conf
vostel2=/etc/dynamic/param/streamprofile.conf

vostel_files() {
    mkdir -p /etc/dynamic/param
    printf '[vostel]\nName=first\n' > "$vostel1"
    printf '[vostel]\nName=second\n' > "$vostel2"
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
mkdir -p /mnt/prior-rw/etc/dynamic /mnt/prior
printf '%s' "$prior_text" > /mnt/prior-rw/etc/dynamic/streamprofile.conf
mount --bind /mnt/prior-rw /mnt/prior
mount -o remount,bind,ro /mnt/prior
prior=/mnt/prior/etc/dynamic/streamprofile.conf

# 1. The new firmware lacks the service's directory: the save fails.
vostel_files
expect_boot mnt-prior failed
expect_file "$output" --absent
expect_file "$vostel1" '[vostel]
Name=first
'
expect_file "$prior" "$prior_text"

# 2. Fixed: the next boot retries, and migrates.
mkdir /etc/streamprofile-service
expect_boot mnt-prior migrated
expect_file "$output" "$migrated_text"
expect_file "$vostel1" --absent
expect_file "$vostel2" --absent
expect_file "$prior" "$prior_text"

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
# boot migrates it, once.
printf '%s' "$prior_rewritten" > /mnt/prior-rw/etc/dynamic/streamprofile.conf
expect_boot mnt-prior migrated
expect_file "$output" "$rewritten_text"
expect_boot mnt-prior skipped
expect_file "$output" "$rewritten_text"

# 7. An instance whose prior root is not mounted: ConditionPathExists.
expect_boot mnt-elsewhere condition

# 8-10. The running system as its own prior firmware ("/"): migrated, the
# file removed, and then the condition keeps the unit from running; a file
# written anew is migrated again.
rm -f "$output"
mkdir -p /etc/dynamic/param
printf '%s' "$prior_text" > "$vostel1"
expect_boot - migrated
expect_file "$output" "$migrated_text"
expect_file "$vostel1" --absent
expect_boot - condition
printf '%s' "$prior_rewritten" > "$vostel1"
expect_boot - migrated
expect_file "$output" "$rewritten_text"
expect_file "$vostel1" --absent

echo "boot_sequence_test: all $boot_number boots as expected"
