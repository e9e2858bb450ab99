#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# usage_test.sh MORVANE PREVIEW SURVEY ONCE SOURCE_DIR
#
# Each tool run with the usages an adopter gets wrong, one row a case: the
# exit status and the first line on stderr, and nothing on stdout. A usage
# error of morvane-preview, morvane-survey and morvane-once exits 2 and its
# second line points to --help; morvane keeps its exit 1 for a missing
# argument, and takes every other argument for a mount point. SURVEY may be
# empty where the build has none. The tools are found on PATH, as a user
# runs them, so that the messages name them as a user sees them.
#
# Runs in a private mount namespace whose /etc is an empty tmpfs: a mistaken
# mount point ("" is one) makes the running system morvane's prior firmware.
set -eu

test_name=usage_test
tests=$(cd "$(dirname "$0")" && pwd)
. "$tests/fail_skip.sh"

if [ "${1:-}" != --inside ]; then
    . "$tests/namespace.sh"
    in_private_namespace usage_test any sh "$0" --inside "$@"
    exit $?
fi
shift
morvane=$1 preview=$2 survey=$3 once=$4 src=$5

mount -t tmpfs tmpfs /etc
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$morvane" "$work/bin/morvane"
ln -s "$preview" "$work/bin/morvane-preview"
ln -s "$once" "$work/bin/morvane-once"
[ -z "$survey" ] || ln -s "$survey" "$work/bin/morvane-survey"
PATH=$work/bin:$PATH
export PATH
unset STATE_DIRECTORY 2>/dev/null || true
# GLib's own messages in their untranslated words.
LC_ALL=C.UTF-8
export LC_ALL
cd "$src"

kinds="loss, warning, info, duplicate-dropped, value-replaced, field-cut, entry-refused, name-collides-after-cut, not-utf8, without-name, empty-output, link, link-loop, unknown-layout"
gate="$kinds, does-not-load, prior-error, nothing-to-migrate, changed, new-loss, gone"
not_needed="<6>migration not needed, prior firmware did not have /etc/dynamic/streamprofile.conf"
verbs="check, finish, restore or report"
dump=examples/dumps/camera-0117

cases=0
# TOOL|STATUS|ARGUMENTS|FIRST LINE, where ARGUMENTS are words as sh reads
# them ('' is an empty one).
while IFS='|' read -r tool status args first; do
    case $tool in '' | '#'*) continue ;; esac
    [ "$tool" != morvane-survey ] || [ -n "$survey" ] || continue
    cases=$((cases + 1))
    eval "set -- $args"
    got=0
    "$tool" "$@" > "$work/out" 2> "$work/err" || got=$?
    what="$tool $args"
    [ "$got" -eq "$status" ] || fail "$what: exit status $got, not $status: $(cat "$work/err")"
    [ ! -s "$work/out" ] || fail "$what: wrote to stdout: $(head -c 200 "$work/out")"
    line=$(sed -n 1p "$work/err")
    [ "$line" = "$first" ] || fail "$what: the first line is
  $line
not
  $first"
    second=$(sed -n 2p "$work/err")
    if [ "$status" -eq 2 ]; then
        [ "$second" = "Try '$tool --help' for more information." ] || fail "$what: the second line is '$second'"
    elif [ "$tool" = morvane ] && [ "$status" -eq 1 ]; then
        [ "$second" = "morvane OLD_FS_MOUNT_POINT" ] || fail "$what: the second line is '$second'"
    fi
done <<EOF
morvane|1||<3>morvane requires an argument.
morvane|0|-h|$not_needed
morvane|0|-V|$not_needed
morvane|0|--HELP|$not_needed
morvane|0|--help=|$not_needed
morvane|0|--help examples/prior-firmware|$not_needed
morvane|0|--version examples/prior-firmware|$not_needed
morvane|0|--|$not_needed
morvane|0|/nonexistent/prior|$not_needed
morvane|0|examples/prior-firmware/etc|$not_needed
morvane|0|examples/broken.conf|$not_needed
morvane|0|''|$not_needed

morvane-preview|2||morvane-preview: PRIOR is missing
morvane-preview|2|--|morvane-preview: PRIOR is missing
morvane-preview|2|examples/prior-firmware $dump|morvane-preview: only one PRIOR; '$dump' is one too many
morvane-preview|2|--jsn examples/prior-firmware|morvane-preview: Unknown option --jsn
morvane-preview|2|-x examples/prior-firmware|morvane-preview: Unknown option -x
morvane-preview|2|--fail-on examples/prior-firmware|morvane-preview: unknown kind or severity in --fail-on: 'examples/prior-firmware' (it takes $kinds)
morvane-preview|2|--fail-on=loss,dupes examples/prior-firmware|morvane-preview: unknown kind or severity in --fail-on: 'dupes' (it takes $kinds)
morvane-preview|2|--fail-on=changed examples/prior-firmware|morvane-preview: unknown kind or severity in --fail-on: 'changed' (it takes $kinds)
morvane-preview|2|--fail-on= examples/prior-firmware|morvane-preview: --fail-on needs a LIST (it takes $kinds)
morvane-preview|2|--fail-on=loss, examples/prior-firmware|morvane-preview: an empty word in --fail-on 'loss,' (it takes $kinds)
morvane-preview|2|--fail-on|morvane-preview: Missing argument for --fail-on
morvane-preview|2|examples/dumps|morvane-preview: 'examples/dumps' is a folder of dumps, not one: preview one of them, or survey them all with morvane-survey 'examples/dumps'/*
morvane-preview|2|examples/dumps/|morvane-preview: 'examples/dumps/' is a folder of dumps, not one: preview one of them, or survey them all with morvane-survey 'examples/dumps'/*

morvane-survey|2||morvane-survey: no dump given
morvane-survey|2|--merge|morvane-survey: no run to merge given
morvane-survey|2|--from /dev/null|morvane-survey: no dump given: '/dev/null' lists none
morvane-survey|2|--no-such-option $dump|morvane-survey: Unknown option --no-such-option
morvane-survey|2|--fail-on $dump|morvane-survey: unknown kind, severity or status in --fail-on: '$dump' (it takes $gate)
morvane-survey|2|--fail-on=loss,dupes $dump|morvane-survey: unknown kind, severity or status in --fail-on: 'dupes' (it takes $gate)
morvane-survey|2|--fail-on= $dump|morvane-survey: --fail-on needs a LIST (it takes $gate)
morvane-survey|2|--fail-on=changed $dump|morvane-survey: --fail-on=changed needs --baseline
morvane-survey|2|--fail-on=new-loss $dump|morvane-survey: --fail-on=new-loss needs --baseline
morvane-survey|2|--shard 3/3 $dump|morvane-survey: --shard takes K/N with 0 <= K < N <= 4096
morvane-survey|2|--shard 0/4294967296 $dump|morvane-survey: --shard takes K/N with 0 <= K < N <= 4096
morvane-survey|2|--jobs 0 $dump|morvane-survey: --jobs takes 1 to 1024
morvane-survey|2|--jobs x $dump|morvane-survey: Cannot parse integer value “x” for --jobs
morvane-survey|2|--key=id $dump|morvane-survey: --key takes name or path
morvane-survey|2|--max-member-size=-1 $dump|morvane-survey: --max-member-size must not be negative
morvane-survey|2|examples/dumps|morvane-survey: 'examples/dumps' is a folder of dumps, not one: give them as 'examples/dumps/*', or list them for --from
morvane-survey|2|$dump $dump/|morvane-survey: '$dump' and '$dump/' are the same dump
# A gate given twice fails closed: neither list alone is the gate asked for.
morvane-survey|2|--fail-on=does-not-load --fail-on=prior-error examples/broken.conf|morvane-survey: --fail-on is given twice
morvane-survey|2|--fail-on=loss --fail-on loss $dump|morvane-survey: --fail-on is given twice
morvane-survey|2|-j 1 --jobs 2 $dump|morvane-survey: --jobs is given twice
morvane-survey|2|-j 1 -j 1 $dump|morvane-survey: --jobs is given twice
morvane-survey|2|--jobs 1 --jobs x $dump|morvane-survey: --jobs is given twice
morvane-preview|2|--fail-on=entry-refused --fail-on=field-cut $dump|morvane-preview: --fail-on is given twice

morvane-once|2||<3>morvane-once: no verb given: $verbs
morvane-once|2|''|<3>morvane-once: unknown verb '': $verbs
morvane-once|2|chek /mnt/prior|<3>morvane-once: unknown verb 'chek': $verbs
morvane-once|2|CHECK|<3>morvane-once: unknown verb 'CHECK': $verbs
morvane-once|2|--helps|<3>morvane-once: unknown verb '--helps': $verbs
morvane-once|2|-x|<3>morvane-once: unknown verb '-x': $verbs
morvane-once|2|check|<3>morvane-once: check takes one PRIOR_FILE, not 0
morvane-once|2|check a b|<3>morvane-once: check takes one PRIOR_FILE, not 2
morvane-once|2|finish x|<3>morvane-once: finish takes no argument; 'x' is one too many
morvane-once|2|restore x y|<3>morvane-once: restore takes no argument; 'x' is one too many
# Not usage errors: the report never fails the unit, and a helper run
# outside the unit cannot do its job.
morvane-once|0|report|<4>morvane-once: no migration report: usage: morvane-once check PRIOR_FILE | finish | restore | report PREVIEW PRIOR_ROOT, with STATE_DIRECTORY set
morvane-once|255|check /mnt/prior/etc/dynamic/streamprofile.conf|<3>morvane-once: STATE_DIRECTORY is not set; run me from morvane@.service
EOF
# The rule is one for every option that takes a value, whatever it is: each
# such option that a tool's --help lists, given twice, is a usage error that
# names it, and the run does nothing.
repeats=0
for tool in morvane-preview morvane-survey; do
    [ "$tool" != morvane-survey ] || [ -n "$survey" ] || continue
    options=$("$tool" --help | sed -n 's/^  \(-., \)\{0,1\}\(--[a-z0-9-]*\)=.*/\2/p')
    [ -n "$options" ] || fail "$tool --help lists no option that takes a value"
    for option in $options; do
        repeats=$((repeats + 1))
        got=0
        (cd "$work" && "$tool" "$option=1" "$option" 1 "$src/$dump") > "$work/out" 2> "$work/err" || got=$?
        what="$tool $option=1 $option 1"
        [ "$got" -eq 2 ] || fail "$what: exit status $got, not 2: $(cat "$work/err")"
        [ ! -s "$work/out" ] || fail "$what: wrote to stdout"
        [ ! -e "$work/1" ] || fail "$what: wrote a file named 1"
        [ "$(sed -n 1p "$work/err")" = "$tool: $option is given twice" ] || fail "$what: $(sed -n 1p "$work/err")"
        [ "$(sed -n 2p "$work/err")" = "Try '$tool --help' for more information." ] || fail "$what: no hint to --help"
    done
done
# The preview's --fail-on, and the survey's eleven where it is built (a
# cross build may leave it out).
least=1
[ -z "$survey" ] || least=12
[ "$repeats" -ge "$least" ] || fail "only $repeats options that take a value"
echo "usage_test: $cases wrong usages, $repeats options given twice"
