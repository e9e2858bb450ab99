#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# state_files_test.sh CMAKE BUILD_DIR [busybox]
#
# morvane-once's own reading of its state: a table of every form the record
# of a pending run can take (none, a whole record, empty, torn, short, a
# directory, a dangling link) against check, finish and restore. A record
# that cannot be read is a run whose end is unknown: check takes it up as a
# cut run, finish leaves it for the next boot, restore takes that run's copy.
# Throughout, a user's files beside the output (streamprofiles.conf.backup,
# .orig42, .rpmnew, and .ORIG42 in GLib's own pattern) stay as they are;
# only a temporary file of GLib's that was not there when the run was noted
# goes, and only while a run is pending. And restore says what it restored,
# or that it found nothing to restore.
#
# With "busybox", the helper runs with nothing but busybox applets on PATH:
# it needs no tool.
set -eu

if [ "${1:-}" != --inside ]; then
    cmake=$1 build=$2 mode=${3:-}
    . "$(dirname "$0")/namespace.sh"
    stage_install "$cmake" "$build"
    in_private_namespace state_files_test any sh "$0" --inside "$stage" "$mode"
    exit $?
fi
stage=$2 mode=$3
helper=$stage/usr/libexec/morvane-once

fail() { echo "state_files_test: $*" >&2; exit 1; }

mount -t tmpfs tmpfs /etc
mount -t tmpfs tmpfs /var/lib
mount -t tmpfs tmpfs /mnt
work=/mnt/work
mkdir -p "$work"
if [ "$mode" = busybox ]; then
    busybox=$(command -v busybox) || fail "busybox is not installed"
    mkdir "$work/busybox"
    for applet in $(busybox --list); do ln -s "$busybox" "$work/busybox/$applet"; done
fi

output=/etc/streamprofile-service/streamprofiles.conf
vostel1=/etc/dynamic/streamprofile.conf
vostel2=/etc/dynamic/param/streamprofile.conf
state=/var/lib/morvane/mnt-prior
pending=$state/pending
# The "/" instance, whose prior file is the first vostel file.
root_state=/var/lib/morvane/-
mkdir -p /mnt/prior-rw/etc/dynamic /mnt/prior
printf '[S0]\nName = Quality\n' > /mnt/prior-rw/etc/dynamic/streamprofile.conf
mount --bind /mnt/prior-rw /mnt/prior
mount -o remount,bind,ro /mnt/prior
prior=/mnt/prior/etc/dynamic/streamprofile.conf

# The user's files beside the output; the last is named as GLib names its
# temporary files, and is the user's all the same.
user_files="backup orig42 rpmnew ORIG42"
stray=$output.AB3DE9

# A device before its migration: the vostel files, an earlier output and the
# user's files beside it, and no state.
fresh() {
    rm -rf /etc/dynamic /etc/streamprofile-service /var/lib/morvane
    mkdir -p /etc/dynamic/param /etc/streamprofile-service "$state" "$root_state"
    printf '[vostel]\nName=first\n' > "$vostel1"
    printf '[vostel]\nName=second\n' > "$vostel2"
    printf '[Earlier]\nName=before\n' > "$output"
    for u in $user_files; do printf 'mine: %s\n' "$u" > "$output.$u"; done
}

# run VERB ARG...: runs the helper; sets $status and leaves stderr in $err.
run() {
    set +e
    if [ "$mode" = busybox ]; then
        err=$(PATH=$work/busybox STATE_DIRECTORY=$state SERVICE_RESULT=success \
            "$helper" "$@" 2>&1 >/dev/null)
    else
        err=$(STATE_DIRECTORY=$state SERVICE_RESULT=success "$helper" "$@" 2>&1 >/dev/null)
    fi
    status=$?
    set -e
}

# What a state file is, to tell whether it was left alone.
shape() {
    if [ -L "$1" ]; then echo "link to $(readlink "$1")"
    elif [ -d "$1" ]; then echo directory
    elif [ -f "$1" ]; then echo "file: $(od -An -c "$1" | tr -s ' ')"
    else echo absent
    fi
}

# make_form FORM: gives the record of the pending run (a whole one, as check
# left it) the form FORM.
make_form() {
    case $1 in
    absent) rm -f "$pending" ;;
    record) ;;
    empty) : > "$pending" ;;
    torn) head -c 20 "$pending" > "$work/torn" && mv "$work/torn" "$pending" ;;
    # A record of the layout before the run noted the names beside the
    # output: one line less.
    short) head -n 3 "$pending" > "$work/short" && mv "$work/short" "$pending" ;;
    directory) rm -f "$pending" && mkdir "$pending" ;;
    dangling) rm -f "$pending" && ln -s "$state/nowhere" "$pending" ;;
    *) fail "no form $1" ;;
    esac
}

# A save of morvane's: a new output by a rename, the vostel files removed.
migrate() {
    printf '[S0]\nName=Quality\n' > "$output.NEW001"
    mv "$output.NEW001" "$output"
    rm -f "$vostel1" "$vostel2"
}

row=
check_that() { "$@" || fail "$row: failed: $*"; }
has() { [ -e "$1" ] || [ -L "$1" ]; }
holds() { [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]; }
err_has() { case $err in *"$1"*) ;; *) fail "$row: stderr lacks '$1': $err" ;; esac; }
err_lacks() { case $err in *"$1"*) fail "$row: stderr holds '$1': $err" ;; esac; }
expect_status() { [ "$status" -eq "$1" ] || fail "$row: exit status $status, expected $1; stderr: $err"; }
users_kept() {
    for u in $user_files; do holds "$output.$u" "mine: $u" || fail "$row: $output.$u is gone or changed"; done
}
readable_record() { [ -f "$pending" ] && [ "$(wc -l < "$pending")" -eq 4 ]; }

rows=0
for form in absent record empty torn short directory dangling; do
    # check, as the next boot after a cut: the run noted, morvane cut short
    # inside GLib's save, which left its temporary file.
    row="check, pending $form"
    fresh
    run check "$prior"
    expect_status 0
    printf 'torn' > "$stray"
    make_form $form
    run check "$prior"
    expect_status 0
    users_kept
    check_that readable_record
    check_that holds "$state/backup.new$vostel1" "$(printf '[vostel]\nName=first')"
    case $form in
    absent)
        err_lacks "<4>"
        # No run pending: every name beside the output is someone else's.
        check_that holds "$stray" torn
        ;;
    record)
        err_lacks "<4>"
        check_that test ! -e "$stray"
        ;;
    *)
        err_has "<4>morvane-once: cannot read $pending; taking its run for one cut short"
        # What the run found beside the output is unknown: all stays.
        check_that holds "$stray" torn
        ;;
    esac
    # The stray's name is now noted, or gone: no later boot removes it.
    rm -f "$stray"
    rows=$((rows + 1))

    # check with no prior file and no copy: nothing to migrate, and
    # nothing of the user's touched.
    row="check without a prior file, pending $form"
    fresh
    run check "$prior"
    rm -rf "$state/backup.new"
    make_form $form
    run check /mnt/prior/none
    expect_status 0
    users_kept
    check_that test ! -e "$pending"
    check_that test ! -L "$pending"
    rows=$((rows + 1))

    # check on the "/" instance after a cut that fell once morvane had
    # removed the prior file: the removals are finished, and the run is
    # recorded as migrated as it would have been, even with its record
    # unreadable (the SHA-256 is then that of the copy).
    row="check on / after the removals, pending $form"
    fresh
    state=$root_state pending=$root_state/pending
    run check //etc/dynamic/streamprofile.conf
    sum=$(sha256sum < "$vostel1")
    migrate
    make_form $form
    run check //etc/dynamic/streamprofile.conf
    users_kept
    if [ $form = absent ]; then
        # No run pending and no prior file: nothing to migrate.
        expect_status 0
        check_that test ! -e "$state/migrated"
    else
        expect_status 1
        err_has "<6>morvane-once: removed the vostel files of the earlier migration"
        check_that holds "$state/migrated" "$sum"
        check_that holds "$state/backup$vostel1" "$(printf '[vostel]\nName=first')"
        check_that test ! -e "$pending"
        check_that test ! -L "$pending"
        check_that test ! -e "$state/backup.new"
    fi
    state=/var/lib/morvane/mnt-prior pending=/var/lib/morvane/mnt-prior/pending
    rows=$((rows + 1))

    # finish after a run that saved its output.
    row="finish, pending $form"
    fresh
    run check "$prior"
    migrate
    printf 'killed' > "$stray"
    make_form $form
    before=$(shape "$pending")
    run finish
    expect_status 0
    users_kept
    case $form in
    absent)
        err_lacks "<4>"
        check_that test ! -e "$state/migrated"
        check_that holds "$stray" killed
        ;;
    record)
        err_lacks "<"
        check_that holds "$state/migrated" "$(sha256sum < "$prior")"
        check_that holds "$state/backup$vostel1" "$(printf '[vostel]\nName=first')"
        check_that test ! -e "$pending"
        check_that test ! -e "$stray"
        ;;
    *)
        err_has "<4>morvane-once: cannot read $pending; the next boot takes this run for one cut short"
        # Left for the next boot, which converts again.
        [ "$(shape "$pending")" = "$before" ] || fail "$row: $pending changed: $(shape "$pending")"
        check_that test ! -e "$state/migrated"
        check_that test -d "$state/backup.new"
        check_that holds "$stray" killed
        ;;
    esac
    rm -f "$stray"
    rows=$((rows + 1))

    # restore after a migration (backup/ the copy) and a cut run of another
    # one (backup.new/ its copy).
    row="restore, pending $form"
    fresh
    run check "$prior"
    migrate
    run finish
    printf '[vostel]\nName=newer\n' > "$vostel1"
    printf '[P1]\nName = Other\n' > /mnt/prior-rw/etc/dynamic/streamprofile.conf
    run check "$prior"
    rm -f "$vostel1"
    make_form $form
    run restore
    expect_status 0
    users_kept
    if [ $form = absent ]; then
        from=$state/backup
        check_that holds "$vostel1" "$(printf '[vostel]\nName=first')"
        check_that holds "$vostel2" "$(printf '[vostel]\nName=second')"
        err_has "<6>morvane-once: restored $vostel2 from $from$vostel2"
    else
        # The cut run found no second vostel file, so it has none to give.
        from=$state/backup.new
        check_that holds "$vostel1" "$(printf '[vostel]\nName=newer')"
        check_that test ! -e "$vostel2"
        err_lacks "$vostel2"
    fi
    err_has "<6>morvane-once: restored $vostel1 from $from$vostel1"
    check_that test ! -e "$state/migrated"
    printf '[S0]\nName = Quality\n' > /mnt/prior-rw/etc/dynamic/streamprofile.conf
    rows=$((rows + 1))
done

# restore with no copy: backup/ empty, or with no vostel file below it. It
# says so and changes nothing, the record of the migration included.
for copy in empty other-files; do
    row="restore, backup/ $copy"
    fresh
    run check "$prior"
    migrate
    run finish
    rm -rf "$state/backup"
    mkdir "$state/backup"
    [ $copy = empty ] || { mkdir -p "$state/backup/etc" && printf 'x\n' > "$state/backup/etc/other"; }
    recorded=$(cat "$state/migrated")
    run restore
    expect_status 1
    [ "$err" = "<3>morvane-once: no copy of the vostel files in $state/backup" ] || fail "$row: stderr: $err"
    check_that holds "$state/migrated" "$recorded"
    check_that test ! -e "$vostel1"
    check_that test ! -e "$vostel2"
    users_kept
    rows=$((rows + 1))
done

echo "state_files_test: all $rows rows as expected"
