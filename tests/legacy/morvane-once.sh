#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# morvane-once check PRIOR_FILE | finish | restore | report PREVIEW PRIOR_ROOT
#
# Lets morvane@.service migrate each prior file once, keeps a copy of the
# files the migration removes, and finishes a migration that was left
# incomplete. morvane itself migrates again on every run, and a prior root
# mounted read-only keeps its file for ever, so without this every boot would
# overwrite whatever was changed in the new firmware's profiles since the
# first one.
#
#   check    (ExecCondition=) first takes up a run whose end was never
#            recorded (a power cut, a crash): nothing is inferred from the
#            output it may have left, which can be torn or empty, so the
#            prior file is converted again, with that run's copy of the
#            vostel files; only when the prior file is gone and morvane had
#            already removed a vostel file (it does so once its output is on
#            disk) are the removals finished instead. Then:
#            - after an incomplete migration of this prior file, removes the
#              vostel files again (never converting again) and exits 1;
#            - exits 1, so that systemd skips the unit, when PRIOR_FILE's
#              SHA-256 is that of the file migrated last;
#            - otherwise copies the vostel files into backup.new, notes the
#              SHA-256 and the output's identity as pending, and exits 0.
#            Taking up a cut run, it also removes the temporary files of a
#            save that the cut left: GLib's names beside the output that were
#            not there when that run was noted.
#   finish   (ExecStopPost=, run whatever the result, after morvane exited)
#            records the run's end. A run that succeeded replaced the output
#            and synced it: this prior file is migrated. A run that failed
#            is recorded only if morvane got as far as removing a vostel file,
#            which it does only once its output is on disk; it is then
#            incomplete, and the removals are still to do. Any other run is
#            forgotten, and the next boot converts again.
#   restore  puts the vostel files copied before the last migration back,
#            and forgets that migration, so that this firmware migrates them
#            again on its next boot. For after a rollback to the prior
#            firmware; run it with STATE_DIRECTORY=/var/lib/morvane/INSTANCE.
#   report   (ExecStartPre= of the optional drop-in) keeps PREVIEW's JSON
#            report of PRIOR_ROOT as report.json. It never fails the unit,
#            and keeps the earlier report when no complete one can be written.
#
# Everything is kept in $STATE_DIRECTORY. Each file is written beside its
# name and synced, renamed into place, and its directory synced, before
# anything relies on it. Every state file is read by read_state, which tells
# a record from none and from one that cannot be read (empty, torn, not a
# regular file, a dangling link); a pending run whose record cannot be read
# is a run whose end is unknown, taken up as a cut one. A helper that cannot
# do its job exits 255 with a <3> message, which fails the unit before
# morvane runs: better a visible failure than a migration nobody recorded.
# Needs only sh, sha256sum, stat, cat, cp, mkdir, mv, rm and sync, all in
# coreutils and in busybox.
set -u

output_dir=/etc/streamprofile-service
output=$output_dir/streamprofiles.conf
vostel1=/etc/dynamic/streamprofile.conf
vostels="$vostel1 /etc/dynamic/param/streamprofile.conf"

die() {
    echo "<3>morvane-once: $*" >&2
    exit 255
}

# try WHAT COMMAND...: runs COMMAND, and on failure dies with WHAT and the
# command's own complaint, so that it reaches the journal as an error too.
try() {
    what=$1
    shift
    err=$("$@" 2>&1 >/dev/null) || die "$what: ${err:-$1 failed}"
}

usage="usage: morvane-once check PRIOR_FILE | finish | restore | report PREVIEW PRIOR_ROOT"

# A usage error exits 2, as the other tools' do, with a second line that
# points to the help. Under ExecCondition= that skips the unit, and the <3>
# keeps the message among the journal's errors.
usage_error() {
    echo "<3>morvane-once: $1" >&2
    echo "Try '$0 --help' for more information." >&2
    exit 2
}

# The shell completion reads the verbs from the help's first line.
case $#:${1-} in
0:) usage_error "no verb given: check, finish, restore or report" ;;
*:--help | *:-h)
    cat <<EOF || exit 1
U${usage#u}
       morvane-once --help
The helper of morvane@.service: lets the unit migrate each prior file once,
keeps a copy of the files the migration removes, finishes a migration left
incomplete, and rolls one back. Its state is in \$STATE_DIRECTORY.

  check PRIOR_FILE           before morvane (ExecCondition=): exit 0 to migrate,
                             1 to skip the unit
  finish                     after morvane (ExecStopPost=): record the run's end
  restore                    after a rollback: put the vostel files back and
                             forget their migration
  report PREVIEW PRIOR_ROOT  keep PREVIEW's JSON report of PRIOR_ROOT as
                             report.json; never fails
  -h, --help                 print this help and exit

Exit status: 0 done (check: migrate); 1 check: skip the unit, restore: no
copy to restore; 2 a usage error; 255 the helper cannot do its job. See
morvane-once(8).
EOF
    exit 0
    ;;
*:check) [ $# -eq 2 ] || usage_error "check takes one PRIOR_FILE, not $(($# - 1))" ;;
*:finish | *:restore) [ $# -eq 1 ] || usage_error "$1 takes no argument; '$2' is one too many" ;;
*:report) ;;
*) usage_error "unknown verb '$1': check, finish, restore or report" ;;
esac

if [ "${1:-}" = report ]; then
    # A record for support, not part of the migration: whatever happens
    # here, the migration goes on.
    if [ $# -ne 3 ] || [ -z "${STATE_DIRECTORY:-}" ]; then
        echo "<4>morvane-once: no migration report: $usage, with STATE_DIRECTORY set" >&2
        exit 0
    fi
    report=$STATE_DIRECTORY/report.json
    rm -f "$report.new"
    # stderr is kept in memory: it must not need room in a full directory.
    err=$("$2" --json "$3" 2>&1 > "$report.new")
    status=$?
    # The preview writes its whole report when it exits 0, 1 (a prior file
    # that does not load is reported too) or 3; 4 means it could not write
    # it, and anything else that it made none.
    case $status in
    0 | 1 | 3)
        if [ -s "$report.new" ] && sync "$report.new" 2>/dev/null && mv -f "$report.new" "$report" &&
            sync "$STATE_DIRECTORY" 2>/dev/null; then
            [ $status -eq 0 ] || echo "<4>morvane-once: $2 exited with $status; its report is in $report" >&2
            status=kept
        fi
        ;;
    esac
    if [ "$status" != kept ]; then
        rm -f "$report.new"
        # The preview's last line says why; the lines before are its report.
        why=${err##*'
'}
        earlier=
        [ ! -f "$report" ] || earlier="; the earlier report stays in $report"
        echo "<4>morvane-once: no migration report: $2 exited with $status: $why$earlier" >&2
    fi
    exit 0
fi

[ -n "${STATE_DIRECTORY:-}" ] || die "STATE_DIRECTORY is not set; run me from morvane@.service"
state=$STATE_DIRECTORY
pending=$state/pending
migrated=$state/migrated
incomplete=$state/incomplete
backup=$state/backup

for tool in sha256sum stat cat cp mkdir mv rm sync; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool not found"
done

# The names GLib gives the temporary file it saves the output through
# (g_key_file_save_to_file, g_file_set_contents): the output's name, "." and
# six of these characters, from GLib 2.40 to this day. Spelt out, since a
# range in a pattern may follow the locale's collation.
glib_char='[ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789]'
glib_names=$output.$glib_char$glib_char$glib_char$glib_char$glib_char$glib_char

# The output's identity: a save replaces it by a rename, which always gives
# it another inode. Only finish compares it, in the boot that ran morvane,
# where it tells whether this run saved the output; after a power cut it
# tells nothing about what reached the disk.
identity() {
    if [ -e "$output" ] || [ -L "$output" ]; then
        stat -c '%d:%i:%Y' "$output"
    else
        echo absent
    fi
}

# put FILE TEXT: replaces FILE with the line TEXT, durably: the data before
# the rename, the rename before put returns.
put() {
    { [ ! -d "$1" ] || rm -rf "$1"; } && printf '%s\n' "$2" > "$1.new" && sync "$1.new" &&
        mv -f "$1.new" "$1" && sync "$state"
}

# forget FILE...: removes state files, durably.
forget() {
    rm -rf "$@" && sync "$state"
}

# read_state FILE NAME...: reads the first lines of the state file FILE
# into the variables NAME..., one a line. Returns 0 when it could, 1 when
# there is no FILE, and 2 when FILE cannot be read: not a regular file (a
# directory, a dangling link), a read error, fewer lines than names, or an
# empty first line. Each caller says what an unreadable file means.
read_state() {
    file=$1
    shift
    for name do eval "$name="; done
    if [ ! -e "$file" ] && [ ! -L "$file" ]; then return 1; fi
    whole=
    if [ -f "$file" ]; then
        whole=yes
        { for name do IFS= read -r "$name" || { whole= && break; }; done; } < "$file" 2>/dev/null || whole=
    fi
    if [ -n "$whole" ]; then
        eval "first=\$$1"
        [ -z "$first" ] || return 0
    fi
    # Nothing of a record that cannot be read is taken for its contents.
    for name do eval "$name="; done
    return 2
}

# sha256 FILE: sets $sum to the SHA-256 of FILE, a regular file.
sha256() {
    sum=$(sha256sum < "$1" 2>&1) && [ -n "$sum" ] || die "cannot compute the SHA-256 of $1: ${sum:-no output}"
}

# read_record: sets $last to the SHA-256 migrated last. A record that cannot
# be read counts as none, so the prior file is converted again.
read_record() {
    read_state "$migrated" last
    [ $? -ne 2 ] || echo "<4>morvane-once: cannot read $migrated, converting again" >&2
}

# removals_started [FILE...]: true when morvane has removed one of the vostel
# files that were there before its run: FILE, or those that check copied. It
# removes them only once its output is synced, so this is what shows that a
# run's output is complete and on disk.
removals_started() {
    if [ $# -eq 0 ]; then
        for f in $vostels; do [ ! -f "$backup.new$f" ] || set -- "$@" "$f"; done
    fi
    for f in "$@"; do
        if [ ! -e "$f" ] && [ ! -L "$f" ]; then return 0; fi
    done
    return 1
}

# keep_copy: makes backup.new the copy to roll back to, in place of backup.
# A run that found no vostel file removed none, so the copy from the
# migration that did stays. Between the renames the complete copy is
# backup.new, which restore takes while a run is pending; the renames are on
# disk before the caller forgets the run.
keep_copy() {
    copied=
    for f in $vostels; do [ ! -f "$backup.new$f" ] || copied=yes; done
    if [ -z "$copied" ]; then
        try "cannot remove $backup.new" rm -rf "$backup.new"
        return 0
    fi
    try "cannot keep the copy of the vostel files in $backup" rm -rf "$backup.old"
    if [ -e "$backup" ]; then
        try "cannot keep the copy of the vostel files in $backup" mv "$backup" "$backup.old"
    fi
    try "cannot keep the copy of the vostel files in $backup" mv "$backup.new" "$backup"
    try "sync failed" sync "$state"
    try "cannot remove $backup.old" rm -rf "$backup.old"
}

# drop_resumed: check found a run whose end was never recorded and starts
# no new one after all: that run's copy becomes the one to roll back to, and
# the run is forgotten.
drop_resumed() {
    [ -n "$resumed" ] || return 0
    keep_copy
    try "cannot remove $pending" forget "$pending"
    resumed=
}

# settle RESULT: records how the pending run ended. RESULT is "complete" when
# morvane succeeded, anything else when it failed.
settle() {
    now=$(identity 2>&1) || die "cannot stat $output: $now"
    recorded=
    if [ "$1" = complete ]; then
        [ "$now" = "$run_before" ] || recorded=complete
    elif [ -n "$run_present" ] && removals_started $run_present; then
        # The files this run found; a run resumed after a cut may find
        # fewer than its copy holds.
        recorded=incomplete
    fi
    if [ -z "$recorded" ]; then
        # Nothing written, or nothing known to be on disk: the next boot
        # converts again, over nothing that this run removed.
        try "cannot remove $backup.new" rm -rf "$backup.new"
        try "cannot remove $pending" forget "$pending"
        return 0
    fi
    # morvane's removals reach the disk before the record that says they
    # were done.
    try "sync failed" sync
    if [ $recorded = complete ]; then
        try "cannot remove $incomplete" forget "$incomplete"
    else
        try "cannot write $incomplete" put "$incomplete" "$run_sum"
    fi
    try "cannot write $migrated" put "$migrated" "$run_sum"
    keep_copy
    try "cannot remove $pending" forget "$pending"
    [ $recorded = complete ] ||
        echo "<3>morvane-once: the new output was written but the migration did not finish;" \
            "the next boot removes the vostel files again, without converting" >&2
}

# Removes the vostel files that an incomplete migration left, durably before
# the mark that says so goes.
finish_removals() {
    for f in $vostels; do
        try "failed to delete vostel config '$f' of the earlier migration" rm -f "$f"
    done
    try "sync failed" sync
    try "cannot remove $incomplete" forget "$incomplete"
    echo "<6>morvane-once: removed the vostel files of the earlier migration" >&2
}

# tidy: removes what a cut left of the state files being written and of
# the copy's rotation: NAME.new of put, backup.old once backup is whole
# again, and backup.new with no run pending (check copies it before it notes
# a run). Nothing relies on them, and no later boot might find them.
tidy() {
    set --
    for f in "$pending.new" "$migrated.new" "$incomplete.new"; do
        if [ -e "$f" ] || [ -L "$f" ]; then set -- "$@" "$f"; fi
    done
    [ ! -e "$backup.old" ] || [ ! -e "$backup" ] || set -- "$@" "$backup.old"
    [ -n "$resumed" ] || [ ! -e "$backup.new" ] || set -- "$@" "$backup.new"
    [ $# -eq 0 ] || try "cannot remove what a cut left in $state" forget "$@"
}

# Copies the vostel files that exist into backup.new, durably.
copy_vostels() {
    try "cannot remove $backup.new" rm -rf "$backup.new"
    try "cannot create $backup.new" mkdir -p "$backup.new"
    for f in $vostels; do
        # Only a regular file is a vostel file that morvane removes.
        [ -f "$f" ] || continue
        try "cannot copy $f to $backup.new" mkdir -p "$backup.new${f%/*}"
        try "cannot copy $f to $backup.new" cp -p "$f" "$backup.new$f"
    done
    try "sync failed" sync
}

# temporaries: sets $found to the names beside the output that GLib could
# have made, whatever they are, as the suffixes after the output's name.
temporaries() {
    found=
    for f in $glib_names; do
        [ -e "$f" ] || [ -L "$f" ] || continue
        found="$found ${f##*.}"
    done
    found=${found# }
}

# remove_strays KEPT: removes the temporary files that GLib's save left when
# the pending run was cut short or killed: regular files of GLib's names,
# less those whose suffixes KEPT lists, which were there when the run was
# noted and are someone else's (a user's streamprofiles.conf.ORIG42). With no
# run pending every such name is someone else's, so only the pending run's
# check and finish call this; both run before the stream-profile service,
# so no save is under way. The removals reach the disk before the run is
# forgotten.
remove_strays() {
    removed=
    for f in $glib_names; do
        [ -f "$f" ] && [ ! -L "$f" ] || continue
        case " $1 " in *" ${f##*.} "*) continue ;; esac
        if rm -f "$f" 2>/dev/null; then removed=yes; else echo "<4>morvane-once: cannot remove $f" >&2; fi
    done
    [ -z "$removed" ] || sync "$output_dir" 2>/dev/null || echo "<4>morvane-once: cannot sync $output_dir" >&2
}

# restore_file COPY FILE: puts COPY in place of FILE by a rename.
restore_file() {
    mkdir -p "${2%/*}" && cp -p "$1" "$2.morvane-restore" && sync "$2.morvane-restore" &&
        mv -f "$2.morvane-restore" "$2"
}

case "${1:-}" in
check)
    prior=$2
    # A run noted as pending whose end was never recorded (a power cut, a
    # crash). Nothing is inferred from the output, which can be torn or
    # empty: the prior file is converted again. Its backup.new is complete,
    # since check synced it before noting the run, and the vostel files are
    # its copies less those the run removed, so it stays the copy.
    resumed=
    read_state "$pending" run_sum run_before run_present run_kept
    case $? in
    0)
        resumed=yes
        remove_strays "$run_kept"
        ;;
    2)
        # What the run kept beside the output is unknown, so nothing there
        # is removed.
        resumed=yes
        echo "<4>morvane-once: cannot read $pending; taking its run for one cut short" >&2
        ;;
    esac
    tidy
    if [ -n "$resumed" ] && [ ! -e "$prior" ] && removals_started; then
        # With the mount point "/" the prior file is the first vostel
        # file, which morvane removed once its output was on disk: the run
        # had converted it. Its removals are finished and it is recorded as
        # migrated, as it would have been, so that the same file brought
        # back by a rollback by hand is not converted again over the
        # user's edits. With its record unreadable, the prior file's
        # SHA-256 is that of its copy.
        if [ -z "$run_sum" ] && [ -f "$backup.new$prior" ]; then
            sha256 "$backup.new$prior"
            run_sum=$sum
        fi
        finish_removals
        if [ -n "$run_sum" ]; then
            try "cannot write $migrated" put "$migrated" "$run_sum"
        else
            echo "<4>morvane-once: the prior file of the run cut short is unknown; it is not recorded as migrated" >&2
        fi
        drop_resumed
        exit 1
    fi
    read_state "$incomplete" ignored
    if [ $? -ne 1 ]; then
        if [ ! -e "$prior" ]; then
            # With the mount point "/" the prior file is the first vostel file.
            finish_removals
            drop_resumed
            exit 1
        fi
        [ -f "$prior" ] || die "$prior is not a regular file"
        sha256 "$prior"
        read_record
        if [ "$sum" = "$last" ]; then
            finish_removals
            drop_resumed
            exit 1
        fi
        # Another prior file, or no record of this one: its own migration
        # removes the vostel files.
        try "cannot remove $incomplete" forget "$incomplete"
    fi
    # Anything but a regular file is morvane's to report (a FIFO would even
    # block the read); nothing is noted then.
    if [ ! -f "$prior" ]; then
        drop_resumed
        exit 0
    fi
    sha256 "$prior"
    read_record
    if [ -n "$last" ] && [ "$sum" = "$last" ]; then
        drop_resumed
        echo "<6>$prior was migrated before, not migrating it again" >&2
        exit 1
    fi
    [ -n "$resumed" ] && [ -d "$backup.new" ] || copy_vostels
    before=$(identity 2>&1) || die "cannot stat $output: $before"
    present=
    for f in $vostels; do [ ! -f "$f" ] || present="$present $f"; done
    # What GLib's names beside the output hold now is not this run's to
    # remove after a cut: a resumed run's strays are gone by now.
    temporaries
    try "cannot write $pending" put "$pending" "$sum
$before
${present# }
$found"
    ;;
finish)
    read_state "$pending" run_sum run_before run_present run_kept
    case $? in
    1)
        # morvane-once check let nothing run.
        exit 0
        ;;
    2)
        echo "<4>morvane-once: cannot read $pending; the next boot takes this run for one cut short" >&2
        exit 0
        ;;
    esac
    remove_strays "$run_kept"
    if [ "${SERVICE_RESULT:-}" = success ]; then settle complete; else settle failed; fi
    ;;
restore)
    # While a run is pending, backup.new is the complete copy of its vostel
    # files, and the newer one; a record of it that cannot be read is a
    # pending run too.
    from=$backup
    read_state "$pending" ignored
    if [ $? -ne 1 ]; then
        for f in $vostels; do [ ! -f "$backup.new$f" ] || from=$backup.new; done
    fi
    copies=
    for f in $vostels; do [ ! -f "$from$f" ] || copies="$copies $f"; done
    if [ -z "$copies" ]; then
        echo "<3>morvane-once: no copy of the vostel files in $from" >&2
        exit 1
    fi
    for f in $copies; do
        try "cannot restore $f" restore_file "$from$f" "$f"
    done
    try "sync failed" sync
    try "cannot forget the migration in $state" forget "$migrated" "$incomplete"
    for f in $copies; do echo "<6>morvane-once: restored $f from $from$f" >&2; done
    echo "<6>morvane-once: the next boot of this firmware migrates them again" >&2
    ;;
esac
exit 0
